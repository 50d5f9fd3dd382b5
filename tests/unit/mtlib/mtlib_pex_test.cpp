// PCI Express: the bounded capability walk and the configuration window
// search of open, on the scripted platform (the simulated machine has no
// memory-mapped configuration space).
#include "mtlib/dj_sys.h"
#include "mtlib/mtlib_internal.h"
#include "tests/unit/mtlib/fixtures.h"

namespace mtlib_test {
namespace {

using namespace mtlib;

// A capability list: power management at 40h, VPD at 50h, PCI Express at 60h.
void give_pcie_capability(FakeFunction& f) {
    // Byte 34h points to the first entry. An entry starts with its ID, and the byte after it
    // points to the next, so the walk goes 40h (ID 1), 50h (ID 3), 60h (ID 10h, PCI Express).
    f.cfg[0x34] = 0x40;
    f.cfg[0x40] = 0x01;
    f.cfg[0x41] = 0x50;
    f.cfg[0x50] = 0x03;
    f.cfg[0x51] = 0x60;
    f.cfg[0x60] = 0x10;
}

// One configuration space for the walk. Offsets in failing refuse access, and expected is 1 when
// the Express capability is found, 0 otherwise.
struct Chain {
    const char* name;
    std::vector<std::pair<uint16_t, uint8_t>> bytes;  // configuration bytes to set
    std::set<uint16_t> failing;
    int expected;
};

void PrintTo(const Chain& c, std::ostream* os) {
    *os << c.name;
}

class CapabilityWalkTest : public FakeTest, public ::testing::WithParamInterface<Chain> {};

TEST_P(CapabilityWalkTest, FindsTheExpressCapabilityOrEnds) {
    // No device is opened in this test, so the walk addresses bus 0, device 0, function 0.
    FakeFunction& f = add_function(0x0000);
    for (auto [offset, value] : GetParam().bytes) f.cfg[offset] = value;
    f.failing_cfg = GetParam().failing;
    init();
    EXPECT_EQ(mtlib_is_pci_express_dev(handle), GetParam().expected);
    // One read of the list pointer, then two bytes for each of at most 48 entries: 97 reads, even
    // when the list loops.
    EXPECT_LE(fake->lines("cfg.r8").size(), 1u + 2 * 48) << "the walk is bounded";
}

// The pointer is not rounded: 43h is used as it stands. The byte after FFh is 00h, so the wrapping
// chain goes on to 44h. In the last case the capability does exist at 40h, so the 0 can only come
// from the failed pointer read.
INSTANTIATE_TEST_SUITE_P(
    Chains, CapabilityWalkTest,
    ::testing::Values(
        Chain{"empty_list", {}, {}, 0},
        Chain{"third_capability",
              {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x50}, {0x50, 0x03}, {0x51, 0x60}, {0x60, 0x10}},
              {},
              1},
        Chain{"chain_ends_without_it", {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x00}}, {}, 0},
        Chain{"pointer_used_as_read", {{0x34, 0x43}, {0x43, 0x10}}, {}, 1},
        Chain{
            "next_pointer_wraps", {{0x34, 0xFF}, {0xFF, 0x05}, {0x00, 0x44}, {0x44, 0x10}}, {}, 1},
        Chain{"loop_is_cut_off", {{0x34, 0x40}, {0x40, 0x01}, {0x41, 0x40}}, {}, 0},
        Chain{"two_step_loop", {{0x34, 0x40}, {0x41, 0x48}, {0x49, 0x40}}, {}, 0},
        Chain{"failed_pointer_read", {{0x34, 0x40}, {0x40, 0x10}}, {0x34}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class PexOpenTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        give_pcie_capability(add_function(0x0100));
        init();
    }
    int open(uint32_t flags) {
        const mtlib_pci_device dev = record(0x0100);
        return mtlib_open_pci_device(handle, &dev, 0, 0, flags);
    }
    std::vector<std::string> maps() const { return fake->lines("map"); }
};

TEST_F(PexOpenTest, KeepsTheFirstCandidateThatShowsTheDevice) {
    fake->ecam_base = 0xB0000000;
    ASSERT_EQ(open(0), MTLIB_OK);
    // After the register file, candidate bases are tried downwards from E0000000h in steps of
    // 10000000h. Each bus takes 1 MB of the window, so bus 1 lies 100000h above the base, and only
    // the 4 KB of this function are mapped.
    EXPECT_EQ(maps(), (std::vector<std::string>{"map fe000000 4000", "map e0100000 1000",
                                                "map d0100000 1000", "map c0100000 1000",
                                                "map b0100000 1000"}));
    EXPECT_EQ(fake->unmapped_regions, 3) << "rejected windows are released";
    // One entry for the register file and four for the candidates. Released entries are not
    // reused, so the window kept is entry 4.
    EXPECT_EQ(nextHandle, 5) << "each mapped candidate used an entry";
    EXPECT_EQ(lib_ctx.pex_cfg, handles[4].virt_addr);

    fake->log.clear();
    uint16_t w = 0;
    ASSERT_EQ(mtlib_read_pci_cfg_word(handle, 0x02, &w), MTLIB_OK);
    EXPECT_EQ(w, 0x7A20);
    EXPECT_EQ(fake->log, (std::vector<std::string>{"pex.r16 0002 7a20"})) << "no BIOS call";
    // FFEh is the last word that fits: it ends exactly at 1000h.
    EXPECT_EQ(mtlib_read_pci_cfg_word(handle, 0xFFE, &w), MTLIB_OK);
    EXPECT_EQ(mtlib_read_pci_cfg_word(handle, 0x1000, &w), MTLIB_ERR_PARAM);
    uint32_t d = 0;
    EXPECT_EQ(mtlib_write_pci_cfg_dword(handle, 0xFFC, 0), MTLIB_OK);
    // Configuration offsets do not wrap; 1FFCh is refused instead of reaching FFCh.
    EXPECT_EQ(mtlib_read_pci_cfg_dword(handle, 0x1FFC, &d), MTLIB_ERR_PARAM);
    EXPECT_EQ(last_error(handle),
              "Config space access reaches past the PCI Express configuration window");

    ASSERT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    // The three rejected candidates, the register file and the window that was kept.
    EXPECT_EQ(fake->unmapped_regions, 5);
    fake->log.clear();
    ASSERT_EQ(mtlib_read_pci_cfg_word(handle, 0x02, &w), MTLIB_OK);
    EXPECT_EQ(fake->log, (std::vector<std::string>{"cfg.r16 0100 02 7a20"}))
        << "after close the BIOS path addresses the last device";
}

TEST_F(PexOpenTest, NoMatchingCandidateFailsWith17AndReleasesTheRegisterFile) {
    EXPECT_EQ(open(0), MTLIB_ERR_MAP_PEX_CFG);
    EXPECT_EQ(last_error(handle), "PCI Express Configuration Space mapping not found");
    const auto m = maps();
    // The register file plus 14 candidates, E0000000h down to 10000000h. All 15 mappings are
    // released again.
    ASSERT_EQ(m.size(), 15u);
    EXPECT_EQ(m[1], "map e0100000 1000");
    EXPECT_EQ(m[14], "map 10100000 1000") << "0x10000000 is the last candidate";
    EXPECT_EQ(fake->unmapped_regions, 15);
    EXPECT_EQ(lib_ctx.reg_file, nullptr);
    EXPECT_EQ(lib_ctx.pex_cfg, nullptr);
    EXPECT_FALSE(fake->saw("reg.")) << "no reset and no register access on failure";
    EXPECT_FALSE(fake->saw("cfg.w16 0100 04")) << "the command register is not touched";
    uint8_t b = 0;
    EXPECT_EQ(mtlib_in8(handle, 0x11B, &b), MTLIB_ERR_NOT_OPEN);
}

TEST_F(PexOpenTest, WithNoResetAMissingWindowIsAcceptedAndNothingIsReset) {
    // No candidate matches here either, but with this flag the open goes on without a window.
    ASSERT_EQ(open(MTLIB_OPEN_NO_RESET), MTLIB_OK);
    EXPECT_EQ(lib_ctx.pex_cfg, nullptr);
    EXPECT_FALSE(fake->saw("reg.w8 0004"));
    ASSERT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    EXPECT_FALSE(fake->saw("reg.w8 0004"));
}

TEST_F(PexOpenTest, NoPexCfgFlagSkipsTheCapabilityTest) {
    // The window would be found at the first candidate, so the single mapping shows that the
    // search did not run at all.
    fake->ecam_base = 0xE0000000;
    ASSERT_EQ(open(MTLIB_OPEN_NO_PEX_CFG), MTLIB_OK);
    EXPECT_FALSE(fake->saw("cfg.r8 0100 34"));
    EXPECT_EQ(maps().size(), 1u);
}

TEST_F(PexOpenTest, CandidateThatCannotBeMappedEndsTheSearchWith17) {
    fake->ecam_base = 0xB0000000;
    // Calls count from 0: the register file, the first candidate, then this one. A mapping that
    // fails is an error even with the no-reset flag, unlike a search that finds nothing.
    fake->fail_map_call = 2;  // the second candidate
    EXPECT_EQ(open(MTLIB_OPEN_NO_RESET), MTLIB_ERR_MAP_PEX_CFG);
    EXPECT_EQ(last_error(handle), "Failed to map PCI Express Configuration Space");
    EXPECT_EQ(fake->map_calls, 3) << "later candidates are not tried";
    EXPECT_EQ(fake->unmapped_regions, 2);
    EXPECT_EQ(lib_ctx.reg_file, nullptr);
}

TEST_F(PexOpenTest, TableFillingUpDuringTheSearchFailsWith17) {
    // 17 fillers, the register file and two rejected candidates fill the 20 entries, so the third
    // candidate cannot be mapped. The second open already fails at the register file.
    for (int n = 0; n < 17; ++n) ASSERT_NE(dj_memory_map(0x1000, 0x1000, "filler"), nullptr);
    EXPECT_EQ(open(0), MTLIB_ERR_MAP_PEX_CFG);
    EXPECT_EQ(last_error(handle), "Failed to map PCI Express Configuration Space");
    EXPECT_EQ(nextHandle, 20);
    EXPECT_EQ(open(0), MTLIB_ERR_MAP_REGS);
}

}  // namespace
}  // namespace mtlib_test
