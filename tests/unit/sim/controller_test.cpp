// The register file: reset register, identity bytes, the configuration-space
// mirror and the write-window discipline.
#include <gtest/gtest.h>

#include "tests/unit/sim/sim_rig.h"

namespace simtest {
namespace {

// The register is first read outside reset (02h), then 1 is written to enter reset and 2 to leave
// it. The second read of 01h shows that reading alone does not end a reset before the 2 is
// written.
TEST(Reset, LeavesResetAfterAFewReads) {
    SimRig rig;
    rig.map();
    EXPECT_EQ(rig.r8(4), 0x02);
    rig.w8(4, 1);
    EXPECT_EQ(rig.r8(4), 0x01);
    EXPECT_EQ(rig.r8(4), 0x01);
    rig.w8(4, 2);
    // Starts at 1 so that the count includes the read that ends the loop: three reads that still
    // differ from 02h raise it to 4, and the fourth read returns 02h. The bound of 100 keeps a
    // reset that does not end from hanging the test.
    int reads = 1;
    while (rig.r8(4) != 0x02 && reads < 100) ++reads;
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(rig.r8(4), 0x02);
}

TEST(Reset, StuckAdapterNeverLeavesReset) {
    AdapterSpec a;
    a.reset_stuck = true;
    SimRig rig({a});
    rig.map();
    rig.w8(4, 1);
    rig.w8(4, 2);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rig.r8(4) & 3, 1) << i;
}

// Resets end as usual until the loader is started with 8200h (the power-on
// load and other values do not count); from then on none ends.
TEST(Reset, StuckAfterReloadOnlyOnceTheLoaderWasStarted) {
    AdapterSpec a;
    a.reset_stuck_after_reload = true;
    SimRig rig({a});
    rig.map();
    // Runs one whole reset cycle and polls bits 1..0 at most 1000 times, so a stuck reset comes
    // back as false instead of looping.
    auto reset_ends = [&rig] {
        rig.w8(4, 1);
        rig.w8(4, 2);
        for (int i = 0; i < 1000; ++i)
            if ((rig.r8(4) & 3) == 2) return true;
        return false;
    };
    EXPECT_TRUE(reset_ends());
    // The loader control register is protected. Without this open window the 8100h write would be
    // dropped, and the next check would say nothing about the value itself.
    rig.w8(0x158, 2);
    rig.w16(kMirror + 0x5A, 0x8100);
    EXPECT_TRUE(reset_ends());
    rig.w16(kMirror + 0x5A, 0x8200);
    // With memory decoding off every read gives FFh, whose low bits are 3 and not 2. Base and
    // decoding must be restored first, or the checks below would pass without testing the reset.
    rig.set_cfg32(0x10, kMemBase);  // the reload cleared the windows
    rig.set_cfg16(0x04, 0x0002);
    EXPECT_FALSE(reset_ends());
    EXPECT_FALSE(reset_ends());
}

TEST(Reset, KeepsTheMacAddressRegisters) {
    SimRig rig;
    rig.map();
    // 100h takes a write only inside an open window. The value is read back right after the 2 is
    // written, with no polling in between.
    rig.w8(0x158, 2);
    rig.w32(0x100, 0x3C5F0200);
    rig.w8(4, 1);
    rig.w8(4, 2);
    EXPECT_EQ(rig.r32(0x100), 0x3C5F0200u);
}

struct IdentityCase {
    uint8_t chip;
    int ports;
    uint8_t byte_11a, byte_11e;
    uint32_t mirror;
};

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, PortCountBytesAndMirrorFollowTheChip) {
    const IdentityCase& c = GetParam();
    AdapterSpec a;
    a.chip_id = c.chip;
    a.ports = c.ports;
    SimRig rig({a});
    rig.map();
    EXPECT_EQ(rig.r8(0x11B), c.chip);
    EXPECT_EQ(rig.r8(0x11A), c.byte_11a);
    EXPECT_EQ(rig.r8(0x11E), c.byte_11e);
    EXPECT_EQ(rig.r32(c.mirror), 0x7A201F5Au);
    rig.w8(0x11B, 0x00);  // read-only
    EXPECT_EQ(rig.r8(0x11B), c.chip);
}

// The two B2h rows differ in port count alone: one port gives 01h at 11Ah, two give 00h, while
// 11Eh stays 00h. B3h and B7h show theirs at 11Eh instead, 03h for two ports and 01h for one.
INSTANTIATE_TEST_SUITE_P(Chips, Identity,
                         ::testing::Values(IdentityCase{0xB3, 2, 0x00, 0x03, 0x1C00},
                                           IdentityCase{0xB7, 1, 0x00, 0x01, 0x1C00},
                                           IdentityCase{0xB2, 1, 0x01, 0x00, 0x0380},
                                           IdentityCase{0xB2, 2, 0x00, 0x00, 0x0380},
                                           IdentityCase{0xB8, 1, 0x01, 0x00, 0x1C00}));

TEST(Mirror, AccessesAreConfigurationAccessesOfEveryWidth) {
    SimRig rig;
    rig.map();
    EXPECT_EQ(rig.r8(kMirror + 0x01), 0x1F);
    EXPECT_EQ(rig.r16(kMirror + 0x02), 0x7A20);
    rig.w16(kMirror + 0x04, 0x0006);  // I/O decoding off through the mirror
    EXPECT_EQ(rig.cfg16(0x04), 0x0006);
    // Writing all ones is the usual way to size a base register: the address bits in the low byte
    // stay 0, which means a 256-port window, and bit 0 marks it as I/O.
    rig.w32(kMirror + 0x18, 0xFFFFFFFF);
    EXPECT_EQ(rig.cfg32(0x18), 0xFFFFFF01u);
    rig.w8(kMirror + 0x2C, 0x00);  // subsystem IDs stay read-only
    EXPECT_EQ(rig.cfg16(0x2C), 0x1F5A);
    EXPECT_TRUE(rig.trace("cfg.w16").empty());  // mirror accesses trace as reg
}

TEST(WriteWindow, ProtectedWritesOutsideAWindowAreDroppedAndTraced) {
    SimRig rig;
    rig.map();
    // Kept for comparison because this register need not be 0 at start, unlike the others checked
    // below.
    uint32_t reg2 = rig.r32(kMirror + 0x44);
    rig.w8(0x100, 0x02);
    rig.w32(0xF24, 0x11111111);
    rig.w16(0xFA8, 0x2222);
    rig.w32(kMirror + 0x44, 0);
    rig.w16(kMirror + 0x5A, 0x8200);
    rig.set_cfg16(0x44, 0);
    EXPECT_EQ(rig.r8(0x100), 0x00);
    EXPECT_EQ(rig.r32(0xF24), 0u);
    EXPECT_EQ(rig.r16(0xFA8), 0u);
    EXPECT_EQ(rig.r32(kMirror + 0x44), reg2);
    EXPECT_EQ(rig.trace("violation"),
              (std::vector<std::string>{
                  "violation reg.w8 0100 02", "violation reg.w32 0f24 11111111",
                  "violation reg.w16 0fa8 2222", "violation reg.w32 1c44 00000000",
                  "violation reg.w16 1c5a 8200", "violation cfg.w16 01:00.0 44 0000"}));
    EXPECT_TRUE(rig.trace("loader").empty());
    EXPECT_TRUE(rig.trace("reg.w8").empty());  // replaced by the violation lines
}

TEST(WriteWindow, ProtectedWritesInsideAWindowTakeEffect) {
    SimRig rig;
    rig.map();
    rig.w8(0x158, 2);
    rig.w8(0x100, 0x02);
    rig.w16(0x10C, 0xBEEF);
    rig.w32(kMirror + 0x44, 0x0000C000);
    // Replaces just the upper half of the dword written above, so 0000C000h becomes 0012C000h.
    rig.set_cfg16(0x46, 0x0012);
    rig.w8(0x158, 1);
    rig.w8(0x101, 0x5F);  // closed again
    EXPECT_EQ(rig.r8(0x100), 0x02);
    EXPECT_EQ(rig.r8(0x101), 0x00);
    EXPECT_EQ(rig.r16(0x10C), 0xBEEF);
    EXPECT_EQ(rig.cfg32(0x44), 0x0012C000u);
    EXPECT_EQ(rig.trace("violation").size(), 1u);
    // Bytes beside the MAC sets are plain storage.
    rig.w16(0x106, 0x1234);
    // The window has been closed since 1 was written to 158h, so the value arriving shows that
    // 106h needs no window.
    EXPECT_EQ(rig.r16(0x106), 0x1234);
}

}  // namespace
}  // namespace simtest
