// Device open and close on the simulated machine: base address scan, access
// order, decoding, reset, the I/O window move, failures and the mapping limit.
#include "mtlib/mtlib_internal.h"
#include "tests/unit/mtlib/fixtures.h"

namespace mtlib_test {
namespace {

using namespace mtlib;
using testsupport::AdapterSpec;

// The first `n` blank-separated fields of a trace line.
std::string fields(const std::string& line, int n) {
    // Each round moves end to the next blank, starting one past the last one except in the first
    // round. For "reg.r8 0004 02" and n = 2, end goes 6, then 11, which gives "reg.r8 0004". A
    // line with fewer blanks leaves end at npos and comes back whole.
    size_t end = 0;
    for (int i = 0; i < n && end != std::string::npos; ++i) end = line.find(' ', end + (i > 0));
    return line.substr(0, end);
}

std::vector<std::string> fields(const std::vector<std::string>& lines, int n) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(fields(line, n));
    return out;
}

// Each line cut to the length of the expected prefix at its place, so a
// mismatch shows as a readable difference of the two lists.
std::vector<std::string> cut_to(const std::vector<std::string>& lines,
                                const std::vector<std::string>& prefixes) {
    // Surplus lines are kept whole and missing ones are not filled in, so a list of the wrong
    // length still differs from the prefixes.
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.size(); ++i)
        out.push_back(i < prefixes.size() ? lines[i].substr(0, prefixes[i].size()) : lines[i]);
    return out;
}

class OpenTest : public SimTest {
protected:
    // Lists the devices afresh and opens the single one found. The defaults choose memory access,
    // an unmoved I/O window and no PCI Express search. The count is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    int open(int use_io = 0, uint32_t io_base = 0, uint32_t flags = MTLIB_OPEN_NO_PEX_CFG) {
        auto devices = list();
        EXPECT_EQ(devices.size(), 1u);
        if (devices.empty()) return -1;
        return mtlib_open_pci_device(handle, &devices[0], use_io, io_base, flags);
    }
    void load_one(AdapterSpec spec = {}) { load({spec}); }
    // Counts writes of 1 to register 4 on the memory path only; a reset through ports leaves
    // "port.w8" lines instead.
    int resets() const { return static_cast<int>(trace_of({"reg.w8 0004 01"}).size()); }
};

TEST_F(OpenTest, ToolOpenReadsBarsMapsEnablesDecodingThenResets) {
    load_one();
    mark();
    ASSERT_EQ(open(), MTLIB_OK);
    const auto lines = trace_of({"cfg.", "map", "reg.", "port."});
    // Eleven fixed accesses, then at least one poll read of the reset register.
    ASSERT_GE(lines.size(), 12u);
    const std::vector<std::string> head(lines.begin(), lines.begin() + 11);
    // Each base address is read as two words, the high half first. The 64-bit memory BAR fills 10h
    // to 17h, so the second one is read at 18h. The mapping comes before the command register is
    // touched, and decoding is on before the first register access.
    const std::vector<std::string> expected{
        "cfg.r16 01:00.0 12", "cfg.r16 01:00.0 10", "cfg.r16 01:00.0 1a", "cfg.r16 01:00.0 18",
        "map fe000000 4000",  "cfg.r16 01:00.0 04", "cfg.w16 01:00.0 04", "cfg.r16 01:00.0 04",
        "reg.w8 0004 01",     "reg.r8 0004",        "reg.w8 0004 02"};
    EXPECT_EQ(cut_to(head, expected), expected);
    EXPECT_EQ(fields(lines[6], 4), "cfg.w16 01:00.0 04 0003") << "memory and I/O decoding";
    for (size_t i = 11; i < lines.size(); ++i) EXPECT_EQ(fields(lines[i], 2), "reg.r8 0004");
    // The last field is the value read, in hex. Its low two bits must be 2, so the poll ended on
    // an out-of-reset read; stoul skips the leading blank.
    EXPECT_EQ(std::stoul(lines.back().substr(lines.back().rfind(' ')), nullptr, 16) & 3, 2u);
    EXPECT_TRUE(trace_of({"cfg.r8 01:00.0 34"}).empty()) << "flag 2 skips the PCI Express test";
    EXPECT_EQ(lib_ctx.cur_device.io_base, 0x1000u);
}

// One layout of base address registers with the outcome of opening it. io_base is expected even
// when the open fails: "io_only" ends without a memory base, yet leaves 0x1000 recorded.
struct BarCase {
    const char* name;
    std::vector<std::string> bars;
    int use_io;
    int result;
    uint32_t io_base;
};

void PrintTo(const BarCase& c, std::ostream* os) {
    *os << c.name;
}

class BarScanTest : public OpenTest, public ::testing::WithParamInterface<BarCase> {};

TEST_P(BarScanTest, FindsMemoryBaseAndIoWindow) {
    AdapterSpec spec;
    spec.bars = GetParam().bars;
    load_one(spec);
    mark();
    EXPECT_EQ(open(GetParam().use_io), GetParam().result);
    EXPECT_EQ(lib_ctx.cur_device.io_base, GetParam().io_base);
    // A failed scan must not have mapped the register file.
    EXPECT_EQ(trace_of({"map fe000000 4000"}).size(), GetParam().result == MTLIB_OK ? 1u : 0u);
    if (GetParam().result == MTLIB_ERR_NO_MEM_BAR) {
        EXPECT_EQ(last_error(handle), "No base address for PCI memory space defined");
    }
}

// The scan covers two base addresses, not two fixed offsets. After a 64-bit memory BAR the second
// one sits at 18h and is found, while after two empty 32-bit slots the memory BAR at 18h is
// missed. A memory base is required even when ports are asked for.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BarScanTest,
    ::testing::Values(BarCase{"mem64_then_io_in_18h", {"mem64", "io"}, 0, MTLIB_OK, 0x1000},
                      BarCase{"io_first_then_mem32", {"io", "mem32"}, 1, MTLIB_OK, 0x1000},
                      BarCase{"mem32_then_io", {"mem32", "io"}, 0, MTLIB_OK, 0x1000},
                      BarCase{"empty_bar_then_mem32", {"none", "mem32"}, 0, MTLIB_OK, 0},
                      BarCase{"io_only", {"io"}, 0, MTLIB_ERR_NO_MEM_BAR, 0x1000},
                      BarCase{
                          "io_only_with_use_io", {"io", "none"}, 1, MTLIB_ERR_NO_MEM_BAR, 0x1000},
                      BarCase{"memory_in_the_third_bar_is_not_seen",
                              {"none", "none", "mem32"},
                              0,
                              MTLIB_ERR_NO_MEM_BAR,
                              0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenTest, IoBaseArgumentMovesTheIoWindow) {
    load_one();
    mark();
    ASSERT_EQ(open(1, 0x300), MTLIB_OK);
    // The new base 0x300 is written with bit 0 set, the PCI mark of an I/O BAR, hence 0301 in the
    // low word and 0000 in the high word.
    EXPECT_EQ(fields(trace_of({"cfg.w16 01:00.0 18", "cfg.w16 01:00.0 1a"}), 4),
              (std::vector<std::string>{"cfg.w16 01:00.0 18 0301", "cfg.w16 01:00.0 1a 0000"}))
        << "low half first";
    EXPECT_EQ(lib_ctx.cur_device.io_base, 0x300u);
    EXPECT_FALSE(trace_of({"port.w8 0304 01"}).empty()) << "reset through the moved window";
    uint32_t bar = 0;
    ASSERT_EQ(mtlib_read_pci_cfg_dword(handle, 0x18, &bar), MTLIB_OK);
    EXPECT_EQ(bar, 0x301u);
    uint8_t chip = 0;
    mark();
    ASSERT_EQ(mtlib_in8(handle, 0x11B, &chip), MTLIB_OK);
    EXPECT_EQ(chip, 0xB3);
    // Offset 0x11B lies in the 128-byte block 2 (0x11B / 0x80), so 2 is written to port 0x300. The
    // remainder 0x1B is then read in the upper half of the window: 0x300 + 0x80 + 0x1B = 0x39B.
    EXPECT_EQ(trace_of({"port."}),
              (std::vector<std::string>{"port.w8 0300 02", "port.r8 039b b3"}));
}

TEST_F(OpenTest, IoBaseArgumentIsIgnoredInMemoryMode) {
    load_one();
    mark();
    ASSERT_EQ(open(0, 0x300), MTLIB_OK);
    EXPECT_TRUE(trace_of({"cfg.w16 01:00.0 18", "cfg.w16 01:00.0 1a"}).empty());
    // The base found by the scan stays recorded, although the register accesses go through memory.
    EXPECT_EQ(lib_ctx.cur_device.io_base, 0x1000u);
    EXPECT_TRUE(trace_of({"port."}).empty());
}

TEST_F(OpenTest, UseIoWithoutAnIoWindowIsRefusedBeforeMapping) {
    AdapterSpec spec;
    spec.bars = {"mem32"};
    load_one(spec);
    // An explicit base does not stand in for a missing I/O BAR: 0x300 is refused just like 0.
    for (uint32_t io_base : {0u, 0x300u}) {
        mark();
        EXPECT_EQ(open(1, io_base), MTLIB_ERR_NO_IO_BASE) << io_base;
        EXPECT_EQ(last_error(handle),
                  "No I/O base address for register access through I/O ports defined");
        EXPECT_TRUE(trace_of({"map", "port.", "reg."}).empty());
    }
    uint8_t value = 0;
    EXPECT_EQ(mtlib_in8(handle, 4, &value), MTLIB_ERR_NOT_OPEN);
    // 0x100 has a zero low byte, so it selects memory mode, which this adapter can serve.
    EXPECT_EQ(open(0x100), MTLIB_OK) << "only the low 8 bits of use_io count";
}

TEST_F(OpenTest, IoBaseArgumentOffThe256PortGridIsRefusedBeforeTheBarIsTouched) {
    load_one();
    // 0x310 and 0x301 are off the grid. 0x10000 is a multiple of 100h, but lies one past the last
    // 16-bit port number.
    for (uint32_t io_base : {0x310u, 0x301u, 0x10000u}) {
        mark();
        EXPECT_EQ(open(1, io_base), MTLIB_ERR_NO_IO_BASE) << io_base;
        EXPECT_EQ(last_error(handle),
                  "I/O base address for register access through I/O ports must be a non-zero "
                  "multiple of 100h");
        EXPECT_TRUE(trace_of({"cfg.w", "map", "port."}).empty()) << io_base;
    }
    EXPECT_EQ(open(0, 0x310), MTLIB_OK) << "ignored in memory mode";
}

TEST_F(OpenTest, FailedBarReadReturns11AndMapsNothing) {
    AdapterSpec spec;
    spec.cfg_fails = true;
    load_one(spec);
    mark();
    EXPECT_EQ(open(), MTLIB_ERR_CFG_ACCESS);
    // The error speaks of a dword although a base address is read as two words.
    EXPECT_EQ(last_error(handle), "Failed to read one dword from PCI/PEX config space");
    EXPECT_TRUE(trace_of({"map"}).empty());
}

TEST_F(OpenTest, ResetAtOpenAndCloseUnlessNoReset) {
    load_one();
    mark();
    ASSERT_EQ(open(), MTLIB_OK);
    EXPECT_EQ(resets(), 1);
    ASSERT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    EXPECT_EQ(resets(), 2);
    ASSERT_EQ(mtlib_close_pci_device(handle), MTLIB_OK) << "closing twice is harmless";
    EXPECT_EQ(resets(), 2) << "and resets only once";

    mark();
    // Close takes no flags, so the choice made at open has to be remembered and also suppresses
    // the reset at close.
    ASSERT_EQ(open(0, 0, MTLIB_OPEN_NO_RESET), MTLIB_OK);
    ASSERT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    EXPECT_TRUE(trace_of({"reg.w8 0004"}).empty());
}

TEST_F(OpenTest, CloseForgetsTheDeviceButKeepsItsAddress) {
    load_one();
    ASSERT_EQ(open(1), MTLIB_OK);
    ASSERT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    EXPECT_EQ(lib_ctx.reg_file, nullptr);
    EXPECT_EQ(lib_ctx.cur_device.io_base, 0u);
    EXPECT_EQ(lib_ctx.open_flags, 0u);
    // The address and the access mode outlive the close, while the mapping, the I/O base and the
    // flags are cleared. That is why the configuration read below still reaches the adapter and
    // register access does not.
    EXPECT_EQ(lib_ctx.bus_devfn, 0x0100);
    EXPECT_EQ(lib_ctx.use_io, 1);
    uint8_t value = 0;
    EXPECT_EQ(mtlib_in8(handle, 4, &value), MTLIB_ERR_NOT_OPEN);
    mark();
    uint16_t id = 0;
    ASSERT_EQ(mtlib_read_pci_cfg_word(handle, 2, &id), MTLIB_OK);
    EXPECT_EQ(id, 0x7A20);
    EXPECT_EQ(trace(), (std::vector<std::string>{"cfg.r16 01:00.0 02 7a20"}));
}

TEST_F(OpenTest, ResetThatNeverCompletesReachesTheFatalHandler) {
    AdapterSpec spec;
    spec.reset_stuck = true;
    load_one(spec);
    mark();
    // The fatal report arrives here as a FatalCall exception, so the line after open() runs only
    // if the open wrongly came back.
    try {
        open();
        ADD_FAILURE() << "open returned";
    } catch (const FatalCall& fatal) {
        EXPECT_EQ(fatal.kind, FatalKind::reset_timeout);
        EXPECT_NE(fatal.message.find("01:00.0"), std::string::npos) << fatal.message;
        EXPECT_EQ(fatal.message.back(), '\n');
    }
    // The extra read is the one between writing 1 and writing 2 to the reset register, as in the
    // access order of a normal open.
    EXPECT_EQ(trace_of({"reg.r8 0004"}).size(), 1u + 100000u) << "one read, then the poll";
}

// The end-of-reset poll on its own, as the configuration loader restart uses
// it: reset on and off written by the caller, then the poll through the
// register path of the open device (memory or ports).
struct PollCase {
    const char* name;
    bool stuck;
    int use_io;
    const char* read;  // the trace line of one reset register read
    int rc;
};

void PrintTo(const PollCase& c, std::ostream* os) {
    *os << c.name;
}

class PollOutOfResetTest : public OpenTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollOutOfResetTest, ReadsTheResetRegisterUntilItReadsOutOfResetOrTheBoundRunsOut) {
    const PollCase& c = GetParam();
    AdapterSpec spec;
    spec.reset_stuck = c.stuck;
    load_one(spec);
    // Without the no-reset flag the open would run its own reset, and the stuck cases would end in
    // the fatal handler before the poll could be tested.
    ASSERT_EQ(open(c.use_io, 0, MTLIB_OPEN_NO_PEX_CFG | MTLIB_OPEN_NO_RESET), MTLIB_OK);
    // 1 puts the adapter into reset and 2 takes it out. The mark comes after both, so the trace
    // holds the poll alone.
    ASSERT_EQ(mtlib_out8(handle, 4, 1), MTLIB_OK);
    ASSERT_EQ(mtlib_out8(handle, 4, 2), MTLIB_OK);
    mark();
    EXPECT_EQ(mtlib_poll_out_of_reset(handle), c.rc);
    const auto reads = trace_of({c.read}).size();
    EXPECT_TRUE(trace_of({"reg.w", "port.w"}).empty()) << "the poll writes nothing";
    if (c.stuck) {
        // Here the count is exactly the bound, since the poll has no extra read in front of it. A
        // timeout returns an error code instead of calling the fatal handler.
        EXPECT_EQ(reads, 100000u);
        EXPECT_EQ(last_error(handle), "Adapter did not leave reset");
    } else {
        EXPECT_GE(reads, 1u);
        EXPECT_LT(reads, 10u) << "stops at the first out-of-reset read";
        uint8_t state = 0;
        ASSERT_EQ(mtlib_in8(handle, 4, &state), MTLIB_OK);
        EXPECT_EQ(state & 0x03, 0x02);
    }
}

// Port 1004 is the I/O base 0x1000 plus offset 4. Offsets below 0x80 need no window select, so the
// rule that the poll writes nothing holds for ports too.
INSTANTIATE_TEST_SUITE_P(
    Paths, PollOutOfResetTest,
    ::testing::Values(PollCase{"memory_leaves", false, 0, "reg.r8 0004", MTLIB_OK},
                      PollCase{"ports_leave", false, 1, "port.r8 1004", MTLIB_OK},
                      PollCase{"memory_stuck", true, 0, "reg.r8 0004", MTLIB_ERR_RESET_TIMEOUT},
                      PollCase{"ports_stuck", true, 1, "port.r8 1004", MTLIB_ERR_RESET_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenTest, PollOutOfResetRefusesAForeignHandleAndAClosedDevice) {
    load_one();
    mark();
    int other = 0;
    // The handle is checked before the open state: with no device open, a foreign handle still
    // gets the handle error.
    EXPECT_EQ(mtlib_poll_out_of_reset(&other), MTLIB_ERR_HANDLE);
    EXPECT_EQ(mtlib_poll_out_of_reset(handle), MTLIB_ERR_NOT_OPEN);
    EXPECT_EQ(last_error(handle), "No device opened");
    EXPECT_TRUE(trace_of({"reg.", "port."}).empty());
}

using OpenDeathTest = OpenTest;

// With no handler set, the fatal path prints its message and exits with status 1. EXPECT_EXIT runs
// the open in a child process, so the test program itself goes on.
TEST_F(OpenDeathTest, ResetThatNeverCompletesEndsTheProgramWithStatus1) {
    AdapterSpec spec;
    spec.reset_stuck = true;
    load_one(spec);
    set_fatal_handler(nullptr);
    EXPECT_EXIT(open(), ::testing::ExitedWithCode(1), "mtlib: adapter 01:00.0 .*reset");
}

TEST_F(OpenTest, TwentyMappingsInARunThenOpenFailsWith16) {
    load_one();
    // Close does not give the table entry of a mapping back. Each round uses up one of 20 entries,
    // and the next open has none left for the register file.
    for (int n = 0; n < 20; ++n) {
        ASSERT_EQ(open(), MTLIB_OK) << n;
        ASSERT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    }
    mark();
    EXPECT_EQ(open(), MTLIB_ERR_MAP_REGS);
    EXPECT_EQ(last_error(handle), "Failed to map control register file");
    EXPECT_TRUE(trace_of({"reg.", "cfg.w16"}).empty()) << "no reset, no command register";
    uint8_t value = 0;
    EXPECT_EQ(mtlib_in8(handle, 4, &value), MTLIB_ERR_NOT_OPEN);
}

TEST_F(OpenTest, NullDeviceIsAParameterError) {
    load_one();
    EXPECT_EQ(mtlib_open_pci_device(handle, nullptr, 0, 0, 2), MTLIB_ERR_PARAM);
    EXPECT_EQ(last_error(handle), "At least one invalid function parameter");
}

// A configuration write that the host refuses gives the adapter up. At the
// open's command write the open fails with 11, the mapping dropped and no
// reset written; after an open, register operations refuse and the close
// resets nothing. The next open takes the adapter again.
using RefusedWriteTest = FakeTest;

TEST_F(RefusedWriteTest, ARefusedConfigurationWriteGivesTheAdapterUp) {
    FakeFunction& f = add_function(0x0100);
    init();
    const mtlib_pci_device dev = record(0x0100);
    auto open = [&] { return mtlib_open_pci_device(handle, &dev, 0, 0, MTLIB_OPEN_NO_PEX_CFG); };
    // Offset 04h is the command register, which the open writes after mapping the registers but
    // before the reset. The mapping therefore has to be undone.
    f.failing_cfg = {0x04};
    EXPECT_EQ(open(), MTLIB_ERR_CFG_ACCESS);
    EXPECT_EQ(last_error(handle), "Failed to write one word to PCI/PEX config space");
    EXPECT_FALSE(fake->saw("reg.w")) << "no reset";
    EXPECT_EQ(fake->unmapped_regions, 1) << "the register file is let go";

    // Moving the refusal to 4Ch lets the open through, so the next refused write hits a device
    // that is already open.
    f.failing_cfg = {0x4C};
    ASSERT_EQ(open(), MTLIB_OK);
    EXPECT_TRUE(fake->saw("reg.w8 0004 01"));
    EXPECT_EQ(mtlib_write_pci_cfg_word(handle, 0x4C, 0x0001), MTLIB_ERR_CFG_ACCESS);
    // The log is emptied after the refusal, so the register check after the close covers only the
    // refused operations and the close.
    fake->log.clear();
    uint8_t value = 0;
    EXPECT_EQ(mtlib_in8(handle, 0x0004, &value), MTLIB_ERR_NOT_OPEN);
    EXPECT_EQ(mtlib_out8(handle, 0x0100, 0xAA), MTLIB_ERR_NOT_OPEN);
    EXPECT_EQ(last_error(handle), "Device given up after a refused PCI config space write");
    EXPECT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    EXPECT_FALSE(fake->saw("reg.")) << "no reset at close";

    // 4Ch is still refused, but the open does not write it, so the adapter can be taken again.
    ASSERT_EQ(open(), MTLIB_OK);
    EXPECT_EQ(mtlib_in8(handle, 0x0004, &value), MTLIB_OK);
    EXPECT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    EXPECT_TRUE(fake->saw("reg.w8 0004 01")) << "reset at close again";
}

}  // namespace
}  // namespace mtlib_test
