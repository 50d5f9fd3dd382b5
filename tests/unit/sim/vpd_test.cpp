// The VPD engine and the EEPROM behind it: timing in simulated time, the
// store conditions, the address wrap, the faults and the image file.
#include <gtest/gtest.h>

#include "tests/unit/sim/sim_rig.h"

namespace simtest {
namespace {

std::vector<uint8_t> counting_image(size_t size) {
    std::vector<uint8_t> img(size);
    for (size_t i = 0; i < size; ++i) img[i] = static_cast<uint8_t>(i * 7 + 1);
    return img;
}

// Polls of the flag until it changes, after the transfer was started.
int polls_until(SimRig& rig, bool flag_set) {
    int polls = 0;
    while (((rig.r16(kMirror + 0x52) & 0x8000) != 0) != flag_set && polls < 1'000'000) ++polls;
    return polls;
}

TEST(VpdTiming, FlagChangesWhenTheTransferTimeHasPassed) {
    AdapterSpec a;
    a.read_us = 600;
    a.write_us = 5000;
    SimRig rig({a}, {}, {counting_image(1024)});
    rig.map();
    rig.prepare_writes();

    rig.w16(kMirror + 0x52, 0x0040);
    uint64_t start = rig.p().now_ns();
    EXPECT_EQ(polls_until(rig, true), 599);  // the 600th read, 600 us later, sees it
    EXPECT_EQ(rig.p().now_ns() - start, 600'000u);
    auto img = counting_image(1024);
    EXPECT_EQ(rig.r32(kMirror + 0x54),
              img[0x40] | img[0x41] << 8 | img[0x42] << 16 | uint32_t{img[0x43]} << 24);

    rig.w32(kMirror + 0x54, 0xCAFEF00D);
    rig.w16(kMirror + 0x52, 0x8040);
    EXPECT_EQ(polls_until(rig, false), 4999);
}

TEST(VpdTiming, DataIsLittleEndian) {
    std::vector<uint8_t> img(1024, 0xFF);
    img[0x40] = 0x11, img[0x41] = 0x22, img[0x42] = 0x33, img[0x43] = 0x44;
    SimRig rig({AdapterSpec{}}, {}, {img});
    rig.map();
    EXPECT_EQ(rig.vpd_read(0x40), 0x44332211u);
    EXPECT_EQ(rig.vpd_read(0x41), 0xFF443322u);  // offsets need not be aligned
}

TEST(VpdTiming, NewAddressWriteReplacesAPendingTransfer) {
    AdapterSpec a;
    a.write_us = 5000;
    a.read_us = 10;
    SimRig rig({a}, {}, {std::vector<uint8_t>(1024, 0xFF)});
    rig.map();
    rig.prepare_writes();
    rig.w32(kMirror + 0x54, 0x12345678);
    rig.w16(kMirror + 0x52, 0x8000);                // a write of offset 0 ...
    EXPECT_EQ(rig.vpd_read(0x100), 0xFFFFFFFFu);    // ... replaced by a read
    for (int i = 0; i < 10000; ++i) rig.r8(0x150);  // long after the write's time
    EXPECT_EQ(rig.vpd_read(0), 0xFFFFFFFFu);
    EXPECT_EQ(testsupport::read_file(rig.image()), std::vector<uint8_t>(1024, 0xFF));
}

TEST(VpdStore, WritesGoThroughToTheImageFileAtOnce) {
    SimRig rig;
    rig.map();
    rig.prepare_writes();
    ASSERT_TRUE(rig.vpd_write(0x100, 0x11223344));
    auto img = testsupport::read_file(rig.image());
    EXPECT_EQ(img[0x100], 0x44);
    EXPECT_EQ(img[0x103], 0x11);
    EXPECT_EQ(img[0x104], 0xFF);
    EXPECT_EQ(rig.vpd_read(0x100), 0x11223344u);
    EXPECT_EQ(rig.trace("eeprom.w"), std::vector<std::string>{"eeprom.w 0100 11223344"});
}

TEST(VpdStore, NothingIsStoredWhileOurReg2HighBitsAreSet) {
    SimRig rig;
    rig.map();
    rig.w8(0x158, 2);  // window open, OurReg2 at its power-on value
    EXPECT_TRUE(rig.vpd_write(0x10, 0xAABBCCDD));
    EXPECT_EQ(rig.vpd_read(0x10), 0xFFFFFFFFu);
    EXPECT_TRUE(rig.trace("eeprom.w").empty());
    EXPECT_TRUE(rig.trace("violation").empty());
}

TEST(VpdStore, WriteOutsideAWindowCompletesStoresNothingAndIsAViolation) {
    SimRig rig;
    rig.map();
    rig.prepare_writes();
    rig.w8(0x158, 1);  // close the window, OurReg2 bits stay clear
    EXPECT_TRUE(rig.vpd_write(0x10, 0xAABBCCDD));
    EXPECT_EQ(rig.vpd_read(0x10), 0xFFFFFFFFu);
    EXPECT_EQ(rig.trace("violation"), std::vector<std::string>{"violation reg.w16 1c52 8010"});
    EXPECT_EQ(rig.trace("reg.w16").back().substr(0, 13), "reg.w16 1c52 ");
    EXPECT_EQ(testsupport::read_file(rig.image()), std::vector<uint8_t>(1024, 0xFF));
}

// The wrap: EEPROM address = offset mod programmed size mod eeprom_size.
struct WrapCase {
    int eeprom_size;
    int size_code;
    uint16_t offset;  // where the write is addressed
    uint32_t lands;   // EEPROM address of its first byte
};

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, WriteLandsAtTheWrappedAddress) {
    const WrapCase& c = GetParam();
    AdapterSpec a;
    a.eeprom_size = c.eeprom_size;
    SimRig rig({a});
    rig.map();
    rig.prepare_writes(c.size_code);
    ASSERT_TRUE(rig.vpd_write(c.offset, 0x44332211));
    auto img = testsupport::read_file(rig.image());
    ASSERT_EQ(img.size(), static_cast<size_t>(c.eeprom_size));
    std::vector<uint8_t> expected(img.size(), 0xFF);
    for (uint32_t i = 0; i < 4; ++i) expected[(c.lands + i) % img.size()] = uint8_t(0x11 * (i + 1));
    EXPECT_EQ(img, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Wrap,
    ::testing::Values(WrapCase{128, 3, 128, 0}, WrapCase{128, 3, 126, 126},
                      WrapCase{256, 3, 256 + 8, 8}, WrapCase{256, 3, 254, 254},
                      WrapCase{512, 3, 512 + 510, 510}, WrapCase{1024, 3, 1024, 0},
                      WrapCase{2048, 3, 2048 + 4, 4}, WrapCase{2048, 3, 0x7FFE, 0x7FE},
                      WrapCase{1024, 0, 256, 0}, WrapCase{2048, 1, 0x200 + 0x40, 0x40},
                      WrapCase{2048, 7, 0x900, 0x100}));

// The size detection of the tool: pattern at 0, probes at 126 + 128k whose
// upper bytes land on offset 0 once the addressing wraps.
uint32_t detected_size(SimRig& rig) {
    rig.prepare_writes(3);
    uint32_t saved = *rig.vpd_read(0);
    rig.vpd_write(0, 0x11223344);
    for (uint16_t p = 126; p <= 0x7FF; p += 128) {
        uint32_t probe_saved = *rig.vpd_read(p);
        rig.vpd_write(p, p * 0x10001u);
        uint32_t check = *rig.vpd_read(0);
        rig.vpd_write(p, probe_saved);
        if (check != 0x11223344) {
            rig.vpd_write(0, saved);
            return p + 2u;
        }
    }
    return 0;
}

class Sizing : public ::testing::TestWithParam<int> {};

TEST_P(Sizing, WrapAroundProbeFindsTheSizeAndRestoresTheContent) {
    AdapterSpec a;
    a.eeprom_size = GetParam();
    auto img = counting_image(static_cast<size_t>(GetParam()));
    SimRig rig({a}, {}, {img});
    rig.map();
    EXPECT_EQ(detected_size(rig), static_cast<uint32_t>(GetParam()));
    EXPECT_EQ(testsupport::read_file(rig.image()), img);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Sizing, ::testing::Values(128, 256, 512, 1024, 2048));

TEST(VpdFaults, NoEepromNeverCompletes) {
    AdapterSpec a;
    a.no_eeprom = true;
    SimRig rig({a});
    rig.map();
    rig.prepare_writes();
    EXPECT_EQ(rig.vpd_read(0, 20000), std::nullopt);
    EXPECT_FALSE(rig.vpd_write(0, 0, 20000));
}

TEST(VpdFaults, UnreadableStartOffsetsNeverCompleteAfterTheWrap) {
    AdapterSpec a;
    a.unreadable = {0x100};
    SimRig rig({a});
    rig.map();
    EXPECT_EQ(rig.vpd_read(0x100, 20000), std::nullopt);
    EXPECT_EQ(rig.vpd_read(0x500, 20000), std::nullopt);  // 1024 wraps 500h to 100h
    EXPECT_NE(rig.vpd_read(0x0FE), std::nullopt);         // covers 100h, starts elsewhere
    EXPECT_NE(rig.vpd_read(0x104), std::nullopt);
    rig.prepare_writes();
    EXPECT_TRUE(rig.vpd_write(0x100, 0x01020304));  // writes are not affected
}

TEST(VpdFaults, WriteProtectCompletesAndStoresNothing) {
    AdapterSpec a;
    a.write_protect = true;
    SimRig rig({a});
    rig.map();
    rig.prepare_writes();
    EXPECT_TRUE(rig.vpd_write(0, 0x01020304));
    EXPECT_EQ(rig.vpd_read(0), 0xFFFFFFFFu);
    EXPECT_TRUE(rig.trace("eeprom.w").empty());
}

TEST(VpdFaults, FlipInvertsTheReadDataOfThatByteOnly) {
    AdapterSpec a;
    a.flip = {{0x41, 0x81}};
    SimRig rig({a});
    rig.map();
    rig.prepare_writes();
    ASSERT_TRUE(rig.vpd_write(0x40, 0x00000000));
    EXPECT_EQ(rig.vpd_read(0x40), 0x00008100u);
    EXPECT_EQ(rig.vpd_read(0x40), 0x00008100u);
    EXPECT_EQ(rig.vpd_read(0x441), 0xFF000081u);  // wraps onto 41h
    EXPECT_EQ(testsupport::read_file(rig.image())[0x41], 0x00);
}

// The faults of the address decoding: each write reads back as written at
// its own offset, and the damage lies elsewhere.
TEST(VpdFaults, WriteAlsoStoresTheBytesInTheOtherBlockToo) {
    AdapterSpec a;
    a.write_also = {{0x40, 0x10, 0x200}};
    auto img = counting_image(1024);
    SimRig rig({a}, {}, {img});
    rig.map();
    rig.prepare_writes();
    ASSERT_TRUE(rig.vpd_write(0x3E, 0x44332211));  // 3Eh..41h: the last two in the block
    EXPECT_EQ(rig.vpd_read(0x3E), 0x44332211u);
    EXPECT_EQ(rig.vpd_read(0x200), img[0x202] << 16 | uint32_t{img[0x203]} << 24 | 0x4433u);
    auto stored = testsupport::read_file(rig.image());
    img[0x3E] = 0x11, img[0x3F] = 0x22, img[0x40] = img[0x200] = 0x33,
    img[0x41] = img[0x201] = 0x44;
    EXPECT_EQ(stored, img);
}

TEST(VpdFaults, RedirectedBlockAnswersFromTheOtherOneForReadsWritesAndTheLoader) {
    AdapterSpec a;
    a.redirect = {{0x100, 0x08, 0x040}};                 // the CONF header, answered from 40h..47h
    auto img = image_with_conf({{0x0150, 0x12345678}});  // the rest 0xFF
    SimRig rig({a}, {}, {img});
    rig.map();
    EXPECT_EQ(rig.r32(0x150), 0u);  // the power-on load found no header
    EXPECT_EQ(rig.vpd_read(0x100), 0xFFFFFFFFu);
    EXPECT_EQ(rig.vpd_read(0x106), 0x0055FFFFu);  // 108h on: the record, itself
    rig.prepare_writes();
    ASSERT_TRUE(rig.vpd_write(0x100, 0x013C0F55));
    ASSERT_TRUE(rig.vpd_write(0x104, 0x464E4F43));  // "CONF"
    EXPECT_EQ(rig.vpd_read(0x040), 0x013C0F55u);
    auto stored = testsupport::read_file(rig.image());
    EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 0x40, stored.begin() + 0x48),
              std::vector<uint8_t>(img.begin() + 0x100, img.begin() + 0x108));
    EXPECT_EQ(stored, [&] {
        auto expected = img;
        std::copy(img.begin() + 0x100, img.begin() + 0x108, expected.begin() + 0x40);
        return expected;
    }());
    rig.w16(kMirror + 0x5A, 0x8200);  // reload, in the window prepare_writes opened
    rig.set_cfg32(0x10, kMemBase);
    rig.set_cfg16(0x04, 0x0002);
    EXPECT_EQ(rig.r32(0x150), 0x12345678u);  // now the loader finds it
}

TEST(VpdFaults, DisturbClearsBitsOfThePageBelowOnly) {
    AdapterSpec a;
    a.disturb = {{0x118, 0x81}, {0x000, 0xFF}};
    SimRig rig({a}, {}, {std::vector<uint8_t>(1024, 0xFF)});
    rig.map();
    rig.prepare_writes();
    ASSERT_TRUE(rig.vpd_write(0x10C, 0x00000000));  // page 100h: no fault
    ASSERT_TRUE(rig.vpd_write(0x114, 0x00000000));  // page 110h: clears in 100h..10Fh
    ASSERT_TRUE(rig.vpd_write(0x000, 0x11111111));  // page 0: the last page
    auto stored = testsupport::read_file(rig.image());
    for (size_t i = 0x100; i < 0x10C; ++i) EXPECT_EQ(stored[i], 0x7E) << i;
    for (size_t i = 0x10C; i < 0x110; ++i) EXPECT_EQ(stored[i], 0x00) << i;
    EXPECT_EQ(stored[0xFF], 0xFF);
    EXPECT_EQ(stored[0x110], 0xFF);
    for (size_t i = 0x3F0; i < 0x400; ++i) EXPECT_EQ(stored[i], 0x00) << i;
    EXPECT_EQ(rig.vpd_read(0x114), 0u);  // its own write reads back
}

TEST(VpdFaults, StuckAfterCountsReadsAndWrites) {
    AdapterSpec a;
    a.stuck_after = 2;
    SimRig rig({a});
    rig.map();
    rig.prepare_writes();
    EXPECT_NE(rig.vpd_read(0), std::nullopt);
    EXPECT_TRUE(rig.vpd_write(0, 0));
    EXPECT_EQ(rig.vpd_read(0, 20000), std::nullopt);
    EXPECT_FALSE(rig.vpd_write(4, 0, 20000));
}

TEST(VpdTiming, BiosConfigurationAccessesDriveTheEngineToo) {
    SimRig rig;
    rig.set_cfg16(0x52, 0x0000);
    uint16_t flag = 0;
    rig.p().pci_read_config_word(kBdf, 0x52, flag);
    EXPECT_EQ(flag & 0x8000, 0x8000);  // read_us 0: done by the next access
    EXPECT_EQ(rig.cfg32(0x54), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace simtest
