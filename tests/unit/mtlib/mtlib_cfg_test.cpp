// Configuration-space access through the PCI BIOS: paths, dword split orders,
// failures, checks and the alignment preconditions.
#include <functional>

#include "tests/unit/mtlib/fixtures.h"

namespace mtlib_test {
namespace {

using namespace mtlib;

// Puts one function at bus 0, device 0, function 0 with a known dword at 40h and opens no device.
// Several tests compare the whole log, so they rely on initialisation leaving no lines in it.
class CfgTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        FakeFunction& f = add_function(0x0000);
        f.set_cfg32(0x40, 0x11223344);
        init();
    }
    FakeFunction& fn() { return fake->functions[0]; }
};

// The dword at 40h is stored low byte first (44, 33, 22, 11), so offset 41h holds 33h. Offset 02h
// is the device ID.
TEST_F(CfgTest, AfterInitAccessesAddressBusZeroDeviceZeroFunctionZero) {
    uint8_t b = 0;
    uint16_t w = 0;
    EXPECT_EQ(mtlib_read_pci_cfg_byte(handle, 0x41, &b), MTLIB_OK) << "odd byte offsets are fine";
    EXPECT_EQ(b, 0x33);
    EXPECT_EQ(mtlib_read_pci_cfg_word(handle, 0x02, &w), MTLIB_OK);
    EXPECT_EQ(w, 0x7A20);
    EXPECT_EQ(fake->log, (std::vector<std::string>{"cfg.r8 0000 41 33", "cfg.r16 0000 02 7a20"}));
}

// The value alone would not show the order of the two word reads, so the log is compared too: 42h
// must come before 40h.
TEST_F(CfgTest, DwordReadTakesTheHighHalfFirst) {
    uint32_t d = 0;
    ASSERT_EQ(mtlib_read_pci_cfg_dword(handle, 0x40, &d), MTLIB_OK);
    EXPECT_EQ(d, 0x11223344u);
    EXPECT_EQ(fake->log,
              (std::vector<std::string>{"cfg.r16 0000 42 1122", "cfg.r16 0000 40 3344"}));
}

// Writes go the other way round from reads: 40h gets C3D4h first, then 42h gets A1B2h.
TEST_F(CfgTest, DwordWriteTakesTheLowHalfFirst) {
    ASSERT_EQ(mtlib_write_pci_cfg_dword(handle, 0x40, 0xA1B2C3D4), MTLIB_OK);
    EXPECT_EQ(fn().cfg32(0x40), 0xA1B2C3D4u);
    EXPECT_EQ(fake->log,
              (std::vector<std::string>{"cfg.w16 0000 40 c3d4", "cfg.w16 0000 42 a1b2"}));
}

TEST_F(CfgTest, FailedHalfStopsTheDwordAndLeavesTheDwordText) {
    // With 42h failing, a read stops at its first step, while a write has already stored its low
    // half when it fails.
    fn().failing_cfg = {0x42};
    uint32_t d = 0xDEADBEEF;
    EXPECT_EQ(mtlib_read_pci_cfg_dword(handle, 0x40, &d), MTLIB_ERR_CFG_ACCESS);
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_FALSE(fake->saw("cfg.r16 0000 40")) << "the low half is not attempted";
    EXPECT_EQ(last_error(handle), "Failed to read one dword from PCI/PEX config space");

    EXPECT_EQ(mtlib_write_pci_cfg_dword(handle, 0x40, 0xA1B2C3D4), MTLIB_ERR_CFG_ACCESS);
    EXPECT_EQ(fn().cfg32(0x40), 0x1122C3D4u) << "low half written, high half unchanged";
    EXPECT_EQ(last_error(handle), "Failed to write one dword to PCI/PEX config space");

    // Now the high half is read successfully and the second step fails, so a value stored half by
    // half would show up in d.
    fn().failing_cfg = {0x40};
    EXPECT_EQ(mtlib_read_pci_cfg_dword(handle, 0x40, &d), MTLIB_ERR_CFG_ACCESS);
    EXPECT_EQ(d, 0xDEADBEEFu) << "stored only when both halves were read";
}

struct Failure {
    const char* name;
    std::function<int(mtlib_handle_t)> call;
    const char* text;
};

TEST_F(CfgTest, EachFailedBiosCallReturns11WithItsOwnText) {
    fn().failing_cfg = {0x44};
    // Static, so the lambdas below can use them without a capture. The patterns show afterwards
    // whether a failed read stored anything.
    static uint8_t b = 0x5A;
    static uint16_t w = 0x5A5A;
    const Failure failures[] = {
        {"r8", [](auto h) { return mtlib_read_pci_cfg_byte(h, 0x44, &b); },
         "Failed to read one byte from PCI/PEX config space"},
        {"r16", [](auto h) { return mtlib_read_pci_cfg_word(h, 0x44, &w); },
         "Failed to read one word from PCI/PEX config space"},
        {"w8", [](auto h) { return mtlib_write_pci_cfg_byte(h, 0x44, 1); },
         "Failed to write one byte to PCI/PEX config space"},
        {"w16", [](auto h) { return mtlib_write_pci_cfg_word(h, 0x44, 1); },
         "Failed to write one word to PCI/PEX config space"},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(f.call(handle), MTLIB_ERR_CFG_ACCESS) << f.name;
        EXPECT_EQ(last_error(handle), f.text) << f.name;
    }
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(w, 0x5A5A);
}

// Offsets 1 and 2 are misaligned for a word and a dword. If alignment were checked first,
// throw_fatal would throw instead of MTLIB_ERR_PARAM coming back.
TEST_F(CfgTest, NullValuePointerIsCheckedBeforeAlignment) {
    EXPECT_EQ(mtlib_read_pci_cfg_byte(handle, 0, nullptr), MTLIB_ERR_PARAM);
    EXPECT_EQ(mtlib_read_pci_cfg_word(handle, 1, nullptr), MTLIB_ERR_PARAM);
    EXPECT_EQ(mtlib_read_pci_cfg_dword(handle, 2, nullptr), MTLIB_ERR_PARAM);
    EXPECT_EQ(last_error(handle), "At least one invalid function parameter");
    EXPECT_TRUE(fake->log.empty());
}

// The fixture's handler throws FatalCall, so all four misaligned calls can be tried in one process
// and their messages examined.
TEST_F(CfgTest, MisalignmentReachesTheFatalHandlerQuotingTheCondition) {
    uint16_t w = 0;
    uint32_t d = 0;
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { mtlib_read_pci_cfg_word(handle, 1, &w); }, "(offset & 1) == 0"},
        {[&] { mtlib_write_pci_cfg_word(handle, 3, 0); }, "(offset & 1) == 0"},
        {[&] { mtlib_read_pci_cfg_dword(handle, 2, &d); }, "(offset & 3) == 0"},
        {[&] { mtlib_write_pci_cfg_dword(handle, 0x41, 0); }, "(offset & 3) == 0"},
    };
    for (const auto& [call, condition] : cases) {
        try {
            call();
            // Reached only when the call returns normally, which means the precondition was not
            // enforced.
            ADD_FAILURE() << condition << ": no assertion";
        } catch (const FatalCall& fatal) {
            EXPECT_EQ(fatal.kind, FatalKind::assertion);
            EXPECT_NE(fatal.message.find(condition), std::string::npos) << fatal.message;
            // rfind with position 0 can match only at the start, so this requires the message to
            // begin with "mtlib".
            EXPECT_EQ(fatal.message.rfind("mtlib", 0), 0u) << fatal.message;
        }
    }
    EXPECT_TRUE(fake->log.empty()) << "nothing reaches the BIOS";
}

using CfgDeathTest = CfgTest;

TEST_F(CfgDeathTest, MisalignedWordAbortsWithTheReportOnStderr) {
    // Without this the fixture's handler would throw, and EXPECT_DEATH needs the process to end.
    // Each death statement runs in a child process, whose stderr is matched against the pattern.
    set_fatal_handler(nullptr);
    uint16_t w = 0;
    EXPECT_DEATH(mtlib_read_pci_cfg_word(handle, 1, &w), "mtlib.*\\(offset & 1\\) == 0");
    EXPECT_DEATH(mtlib_write_pci_cfg_word(handle, 5, 0), "mtlib.*\\(offset & 1\\) == 0");
}

// Offsets 2 and 6 are even and would pass the word check, but both leave 2 when masked with 3, so
// only the dword check rejects them.
TEST_F(CfgDeathTest, DwordAtAWordOffsetAbortsWithTheReportOnStderr) {
    set_fatal_handler(nullptr);
    uint32_t d = 0;
    EXPECT_DEATH(mtlib_read_pci_cfg_dword(handle, 2, &d), "mtlib.*\\(offset & 3\\) == 0");
    EXPECT_DEATH(mtlib_write_pci_cfg_dword(handle, 6, 0), "mtlib.*\\(offset & 3\\) == 0");
}

// 10041h loses its upper bits and reads offset 41h. 100h fits in sixteen bits, so it is passed on
// unchanged rather than wrapped to 0, and the BIOS call fails.
TEST_F(CfgTest, OffsetsTravelAsSixteenBitValues) {
    uint8_t b = 0;
    EXPECT_EQ(mtlib_read_pci_cfg_byte(handle, 0x10041, &b), MTLIB_OK);
    EXPECT_EQ(b, 0x33);
    EXPECT_EQ(mtlib_read_pci_cfg_byte(handle, 0x100, &b), MTLIB_ERR_CFG_ACCESS)
        << "above 255 the BIOS decides";
}

}  // namespace
}  // namespace mtlib_test
