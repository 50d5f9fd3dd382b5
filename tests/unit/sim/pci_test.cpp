// PCI BIOS and configuration space of the simulated functions.
#include <gtest/gtest.h>

#include "tests/unit/sim/sim_rig.h"

namespace simtest {
namespace {

// The fourth adapter_at argument, 0x7A21, replaces the device ID, so that adapter answers only a
// search for its own ID.
TEST(FindDevice, MatchesInBusDeviceFunctionOrder) {
    // Listed out of order, with an adapter of other IDs among them.
    SimRig rig({adapter_at(2, 0, 0), adapter_at(1, 3, 0), adapter_at(1, 2, 5, 0x7A21),
                adapter_at(1, 0, 1), adapter_at(1, 0, 0)});
    // Each value packs bus << 8 | device << 3 | function, so bus 1, device 3 gives 0x0100 + 0x18 =
    // 0x0118. The index counts matches only: the 0x7A21 adapter at 01:02.5 sits between 0x0101 and
    // 0x0118 but uses up no index.
    const uint16_t expected[] = {0x0100, 0x0101, 0x0118, 0x0200};
    for (uint16_t i = 0; i < 4; ++i) {
        uint16_t bdf = 0;
        ASSERT_TRUE(rig.p().pci_find_device(0x7A20, 0x1F5A, i, bdf).ok()) << i;
        EXPECT_EQ(bdf, expected[i]) << i;
    }
    // Index 4 is one past the last of the four matches. The preset 0xBEEF shows that a failed
    // search leaves the output argument untouched.
    uint16_t bdf = 0xBEEF;
    platform::BiosStatus st = rig.p().pci_find_device(0x7A20, 0x1F5A, 4, bdf);
    EXPECT_TRUE(st.carry);
    EXPECT_EQ(st.ah, 0x86);
    EXPECT_EQ(bdf, 0xBEEF);
    ASSERT_TRUE(rig.p().pci_find_device(0x7A21, 0x1F5A, 0, bdf).ok());
    EXPECT_EQ(bdf, (1 << 8) | (2 << 3) | 5);
    EXPECT_FALSE(rig.p().pci_find_device(0x7A20, 0x1F70, 0, bdf).ok());
}

TEST(BiosPresent, FailsWithoutPciBios) {
    HostSpec host;
    host.pci_bios = false;
    SimRig rig({AdapterSpec{}}, host);
    // Presets the low half of the "PCI " signature that a present BIOS returns in EDX. A call that
    // set carry but left the register alone would still look like a BIOS to a signature check, so
    // the value has to change.
    uint32_t edx = 0x4350;
    EXPECT_TRUE(rig.p().pci_bios_present(edx).carry);
    EXPECT_NE(edx & 0xFFFF, 0x4350u);
}

TEST(ConfigSpace, PowerOnLayout) {
    SimRig rig;
    // The vendor ID 0x1F5A is the word at offset 0 and the device ID 0x7A20 the word at offset 2,
    // hence the upper half.
    EXPECT_EQ(rig.cfg32(0x00), 0x7A201F5Au);
    EXPECT_EQ(rig.cfg16(0x06) & 0x0010, 0x0010);  // capability list
    // The shift drops the revision byte at offset 8 and leaves the 24-bit class code.
    EXPECT_EQ(rig.cfg32(0x08) >> 8, 0x020000u);   // Ethernet controller
    EXPECT_EQ(rig.cfg32(0x2C), 0x00011F5Au);      // subsystem IDs
    uint32_t reg2 = rig.cfg32(0x44);
    EXPECT_EQ((reg2 >> 14) & 7, 3u);  // size code 2048
    EXPECT_NE(reg2 >> 24, 0u);        // bits 24..31 non-zero
}

// The capability chain from 34h: power management, VPD, PCI Express.
std::vector<uint8_t> capability_ids(SimRig& rig) {
    std::vector<uint8_t> ids;
    uint8_t ptr = 0;
    rig.p().pci_read_config_byte(kBdf, 0x34, ptr);
    // Each entry holds its ID at ptr and the offset of the next entry at ptr + 1, with zero ending
    // the chain. The limit of ten turns a chain that loops back on itself into a failed comparison
    // instead of a hang.
    while (ptr != 0 && ids.size() < 10) {
        uint8_t id = 0;
        rig.p().pci_read_config_byte(kBdf, ptr, id);
        ids.push_back(id);
        rig.p().pci_read_config_byte(kBdf, static_cast<uint16_t>(ptr + 1), ptr);
    }
    return ids;
}

TEST(ConfigSpace, CapabilityListWithAndWithoutPciExpress) {
    SimRig pcie;
    EXPECT_EQ(capability_ids(pcie), (std::vector<uint8_t>{0x01, 0x03, 0x10}));
    AdapterSpec a;
    a.pcie = false;
    SimRig pci({a});
    EXPECT_EQ(capability_ids(pci), (std::vector<uint8_t>{0x01, 0x03}));
}

TEST(ConfigSpace, ReadOnlyRegistersIgnoreBiosWrites) {
    SimRig rig;
    // set_cfg16 expects the BIOS call to succeed, so a write to a read-only register has to report
    // success and change nothing.
    rig.set_cfg16(0x00, 0x1234);
    rig.set_cfg16(0x2C, 0x1234);
    rig.set_cfg16(0x2E, 0x5678);
    rig.set_cfg16(0x06, 0x0000);
    EXPECT_EQ(rig.cfg16(0x00), 0x1F5A);
    EXPECT_EQ(rig.cfg32(0x2C), 0x00011F5Au);
    EXPECT_EQ(rig.cfg16(0x06), 0x0010);
    rig.set_cfg16(0x04, 0xFFFF);
    EXPECT_EQ(rig.cfg16(0x04), 0x0007);  // only bits 0..2
    rig.set_cfg16(0x4C, 0x8103);
    EXPECT_EQ(rig.cfg16(0x4C), 0x8103);  // power management control/status
}

struct BarCase {
    const char* name;
    // Kinds are assigned from 10h upwards. A mem64 entry takes two registers, and registers left
    // over read zero before and after sizing.
    std::vector<std::string> bars;
    std::vector<uint32_t> power_on;  // 10h, 14h, 18h
    std::vector<uint32_t> sized;     // after writing all ones
};

class BarSizing : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarSizing, DecodesOnlyTheAddressBitsOfItsSize) {
    AdapterSpec a;
    a.bars = GetParam().bars;
    a.mem_base = 0xFE000000;
    a.io_base = 0xE000;
    SimRig rig({a});
    for (size_t i = 0; i < 3; ++i) {
        auto off = static_cast<uint16_t>(0x10 + 4 * i);
        EXPECT_EQ(rig.cfg32(off), GetParam().power_on[i]) << off;
        // Address bits below the BAR's size stay zero when ones are written, which reveals the
        // size. 0xFFFFC000 means 0x4000 bytes; 0xFFFFFF01 without its I/O flag in bit 0 is
        // 0xFFFFFF00, or 256 bytes.
        rig.set_cfg32(off, 0xFFFFFFFF);
        EXPECT_EQ(rig.cfg32(off), GetParam().sized[i]) << off;
    }
}

// In Mem64Io the register at 14h is the upper address half, so it keeps all the ones written and
// pushes the I/O BAR to 18h. The 4 in the low bits marks a 64-bit memory BAR. In the last case
// mem_base reaches only the first memory BAR, yet the second still sizes normally.
INSTANTIATE_TEST_SUITE_P(Kinds, BarSizing,
                         ::testing::Values(BarCase{"Mem64Io",
                                                   {"mem64", "io"},
                                                   {0xFE000004, 0, 0xE001},
                                                   {0xFFFFC004, 0xFFFFFFFF, 0xFFFFFF01}},
                                           BarCase{"IoFirst",
                                                   {"io", "mem32"},
                                                   {0xE001, 0xFE000000, 0},
                                                   {0xFFFFFF01, 0xFFFFC000, 0}},
                                           BarCase{"NoneThenMem32",
                                                   {"none", "mem32", "io"},
                                                   {0, 0xFE000000, 0xE001},
                                                   {0, 0xFFFFC000, 0xFFFFFF01}},
                                           BarCase{"SecondMemoryBarStartsAtZero",
                                                   {"mem32", "mem32"},
                                                   {0xFE000000, 0, 0},
                                                   {0xFFFFC000, 0xFFFFC000, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigSpace, CfgFailsRefusesEveryBiosAccessOfThatFunctionOnly) {
    AdapterSpec bad = adapter_at(1, 0, 0);
    bad.cfg_fails = true;
    SimRig rig({bad, adapter_at(1, 1, 0)});
    uint16_t v = 0x1234;
    uint8_t b = 0;
    EXPECT_TRUE(rig.p().pci_read_config_word(kBdf, 0x00, v).carry);
    EXPECT_EQ(v, 0x1234);  // not written
    EXPECT_TRUE(rig.p().pci_read_config_byte(kBdf, 0x00, b).carry);
    EXPECT_TRUE(rig.p().pci_write_config_word(kBdf, 0x04, 0).carry);
    EXPECT_TRUE(rig.p().pci_write_config_byte(kBdf, 0x04, 0).carry);
    // 0x0108 is bus 1, device 1, function 0, the healthy neighbour on the same bus.
    EXPECT_TRUE(rig.p().pci_read_config_word(0x0108, 0x00, v).ok());
    EXPECT_EQ(v, 0x1F5A);
    // Refused accesses are traced too, as kind, bus:device.function, offset and result. front()
    // picks the first access of its kind, which is the one made on the failing function.
    EXPECT_EQ(rig.trace("cfg.r16").front(), "cfg.r16 01:00.0 00 fail");
    EXPECT_EQ(rig.trace("cfg.w8").front(), "cfg.w8 01:00.0 04 fail");
    // The register file (and its mirror) still answers.
    rig.map();
    EXPECT_EQ(rig.r16(kMirror + 0x00), 0x1F5A);
}

TEST(ConfigSpace, BadOffsetsFailAndAbsentFunctionsReadAllOnes) {
    SimRig rig;
    uint16_t v = 0;
    uint8_t b = 0;
    // 0x101 lies beyond the 256 bytes of configuration space, while 0x03 lies inside it but is not
    // word aligned. 0xFF is the last valid byte offset.
    EXPECT_TRUE(rig.p().pci_read_config_word(kBdf, 0x101, v).carry);
    EXPECT_TRUE(rig.p().pci_read_config_byte(kBdf, 0x100, b).carry);
    EXPECT_TRUE(rig.p().pci_read_config_word(kBdf, 0x03, v).carry);
    EXPECT_TRUE(rig.p().pci_read_config_byte(kBdf, 0xFF, b).ok());
    // No adapter sits at 00:00.0. Such an access counts as a success, so callers have to recognise
    // an absent function by the 0xFFFF it reads, not by carry.
    EXPECT_TRUE(rig.p().pci_read_config_word(0x0000, 0x00, v).ok());
    EXPECT_EQ(v, 0xFFFF);
    EXPECT_TRUE(rig.p().pci_write_config_word(0x0000, 0x04, 7).ok());
}

}  // namespace
}  // namespace simtest
