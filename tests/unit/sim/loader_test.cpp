// The configuration loader: at power-on and on 8200h in the loader control
// register.
#include <gtest/gtest.h>

#include "tests/unit/sim/sim_rig.h"

namespace simtest {
namespace {

// Pairs of register offset and 32-bit value. The same address is loaded into two register sets, at
// 100h and at F24h.
const std::vector<std::pair<uint16_t, uint32_t>> kMacRecords = {
    {0x0100, 0x3C5F0200}, {0x0104, 0x00002211}, {0x0F24, 0x3C5F0200}, {0x0F28, 0x00002211}};

// Builds the area in a scratch image and copies over just its own bytes, one 8-byte header slot
// plus 8 per record, so areas already in the image survive. The name replaces bytes 4 to 7 of the
// header; it must have exactly four characters, which is why shorter ones are padded with a space.
void add_area(std::vector<uint8_t>& img, size_t at, const char (&name)[5],
              const std::vector<std::pair<uint16_t, uint32_t>>& records) {
    auto area = image_with_conf(records, img.size(), at);
    std::copy(area.begin() + static_cast<long>(at),
              area.begin() + static_cast<long>(at + 8 * (records.size() + 1)),
              img.begin() + static_cast<long>(at));
    std::copy(name, name + 4, img.begin() + static_cast<long>(at + 4));
}

// The window has to be open first, because a write to the loader control register outside it is
// dropped and nothing would be loaded.
void reload(SimRig& rig) {
    rig.w8(0x158, 2);
    rig.w16(kMirror + 0x5A, 0x8200);
    rig.w8(0x158, 1);
}

TEST(PowerOn, MacRegistersHoldWhatTheEepromHolds) {
    SimRig rig({AdapterSpec{}}, {}, {image_with_conf(kMacRecords)});
    rig.map();
    EXPECT_EQ(rig.r32(0x100), 0x3C5F0200u);
    EXPECT_EQ(rig.r16(0x104), 0x2211);
    EXPECT_EQ(rig.r32(0xF24), 0x3C5F0200u);
    EXPECT_TRUE(rig.trace("loader").empty());  // the power-on load is not traced
    // The firmware assigned the windows after the load.
    EXPECT_EQ(rig.cfg32(0x10), kMemBase | 0x4);
}

TEST(PowerOn, WithoutConfAreaTheMacRegistersHoldZeros) {
    SimRig rig;
    rig.map();
    for (uint32_t off : {0x100, 0x104, 0x108, 0x110, 0xF24, 0xFA4}) EXPECT_EQ(rig.r32(off), 0u);
}

TEST(Reload, AppliesTheRecordsAndClearsCommandAndBars) {
    SimRig rig;
    rig.map();
    rig.prepare_writes();
    auto img = image_with_conf({{0x0108, 0x44332211},
                                {static_cast<uint16_t>(kMirror + 0x2C), 0xBEEF1F70},
                                {0x0150, 0xA5A5A5A5}});
    // 32 bytes are the header slot and three records of 8 bytes each, written as little-endian
    // dwords. The top byte is widened to unsigned before the shift, since a byte such as A5h
    // shifted by 24 would not fit in an int.
    for (uint16_t off = 256; off < 256 + 32; off += 4)
        rig.vpd_write(
            off, img[off] | img[off + 1] << 8 | img[off + 2] << 16 | uint32_t{img[off + 3]} << 24);
    EXPECT_EQ(rig.r32(0x150), 0u);  // nothing loaded yet
    reload(rig);

    EXPECT_EQ(rig.trace("loader"), std::vector<std::string>{"loader 8200"});
    // Configuration accesses need no decoding, so these registers can be checked while the
    // adapter's memory window is off.
    EXPECT_EQ(rig.cfg16(0x04), 0);
    EXPECT_EQ(rig.cfg32(0x10), 0x4u);  // address bits cleared, type bits stay
    EXPECT_EQ(rig.cfg32(0x18), 0x1u);
    EXPECT_EQ(rig.cfg32(0x2C), 0xBEEF1F70u);  // set by the loader, not by BIOS writes
    EXPECT_EQ(rig.r32(0x150), 0xFFFFFFFFu);   // decoding is off now
    rig.set_cfg32(0x10, kMemBase);
    rig.set_cfg16(0x04, 0x0002);
    // The loaded values were in place all along; they become readable once the base address and
    // then memory decoding are set again.
    EXPECT_EQ(rig.r32(0x108), 0x44332211u);
    EXPECT_EQ(rig.r32(0x150), 0xA5A5A5A5u);
}

TEST(Reload, OtherValuesAreTracedAndDoNothing) {
    SimRig rig({AdapterSpec{}}, {}, {image_with_conf({{0x0150, 1}})});
    rig.map();
    rig.w32(0x150, 7);
    // With the window open, 8100h does reach the loader and is traced. The 7 surviving at 150h,
    // where the image's record holds 1, shows that no load followed.
    rig.w8(0x158, 2);
    rig.w16(kMirror + 0x5A, 0x8100);
    EXPECT_EQ(rig.trace("loader"), std::vector<std::string>{"loader 8100"});
    EXPECT_EQ(rig.r32(0x150), 7u);
    EXPECT_EQ(rig.cfg32(0x10), kMemBase | 0x4);
}

TEST(Reload, RecordsStopAtTheFirstSlotWithoutMarkerAndSkipEngineRegisters) {
    auto img = image_with_conf({{0x0150, 0x11111111},
                                {0x0004, 0x00000001},                                 // reset
                                {static_cast<uint16_t>(kMirror + 0x50), 0x80000003},  // VPD
                                {static_cast<uint16_t>(kMirror + 0x58), 0x82000000},  // loader
                                {0x3FFE, 0x22222222},  // reaches past the register file
                                {0x0154, 0x33333333}});
    // Slot 7 is unmarked (0xFF) and ends the run; slot 8 is never applied.
    const uint8_t after[8] = {0x55, 0x00, 0x60, 0x01, 0x99, 0x99, 0x99, 0x99};
    // The header is slot 0 and the six records are slots 1 to 6, so 8 * 8 bytes into the area is
    // slot 8, just behind the unmarked slot 7.
    std::copy(after, after + 8, img.begin() + 256 + 8 * 8);
    SimRig rig({AdapterSpec{}}, {}, {img});
    rig.map();
    EXPECT_EQ(rig.r32(0x150), 0x11111111u);
    // This record stands after the four that are passed over, so a skipped record does not end the
    // run.
    EXPECT_EQ(rig.r32(0x154), 0x33333333u);
    EXPECT_EQ(rig.r8(4), 0x02);  // not put into reset
    EXPECT_EQ(rig.r32(kMirror + 0x50), 0x0000E003u);
    // Four bytes at 3FFEh would end at 4001h, beyond the 4000h-byte register file, so the record
    // is dropped whole and not applied in part.
    EXPECT_EQ(rig.r16(0x3FFE), 0u);
    EXPECT_EQ(rig.r32(0x160), 0u);
}

TEST(Reload, SecondAreaOnlyInEepromsAbove512BytesAndAfterTheFirst) {
    for (int size : {512, 1024}) {
        std::vector<uint8_t> img(static_cast<size_t>(size), 0xFF);
        // Both areas set 154h and the later one wins: 2 shows that the second area was applied,
        // and after the first. At 512 bytes it fits in the image but is still ignored, so the 1
        // remains.
        add_area(img, 0, "CONF", {{0x0150, 0x1}, {0x0154, 0x1}});
        add_area(img, 256, "P&G ", {{0x0154, 0x2}});
        AdapterSpec a;
        a.eeprom_size = size;
        SimRig rig({a}, {}, {img});
        rig.map();
        EXPECT_EQ(rig.r32(0x150), 1u) << size;
        EXPECT_EQ(rig.r32(0x154), size > 512 ? 2u : 1u) << size;
    }
}

TEST(Reload, ChangedIdsAreWhatFindDeviceMatches) {
    // The last arguments are the image size and the area's offset: here the area sits at 512, not
    // at the default 256, and must still be found at power-on.
    auto img = image_with_conf({{static_cast<uint16_t>(kMirror + 0x00), 0x7A231F5A}}, 1024, 512);
    SimRig rig({AdapterSpec{}}, {}, {img});
    uint16_t bdf = 0;
    EXPECT_TRUE(rig.p().pci_find_device(0x7A23, 0x1F5A, 0, bdf).ok());
    EXPECT_FALSE(rig.p().pci_find_device(0x7A20, 0x1F5A, 0, bdf).ok());
}

TEST(Reload, NoEepromLoadsNothing) {
    AdapterSpec a;
    a.no_eeprom = true;
    // The image does hold records, so the zero comes from the missing EEPROM and not from an empty
    // one.
    SimRig rig({a}, {}, {image_with_conf(kMacRecords)});
    rig.map();
    EXPECT_EQ(rig.r32(0x100), 0u);
}

}  // namespace
}  // namespace simtest
