// The hardware access library on the Linux host backend over a fake sysfs
// tree: the open sequence (BAR scan, mapping, command register, reset) and
// register access work through the resource files, and a driver-bound
// adapter is refused with nothing written.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mtlib/mtlib.h"
#include "tests/support/fake_sysfs.h"

namespace linuxtest {
namespace {

using namespace mtlib;

struct Fatal {
    FatalKind kind;
};
void throw_fatal(FatalKind kind, const char*) {
    throw Fatal{kind};
}

class LibraryOnHost : public testing::Test {
protected:
    void SetUp() override {
        reset_state();
        set_fatal_handler(throw_fatal);
    }
    void TearDown() override {
        if (handle) mtlib_finit(handle);
        set_fatal_handler(nullptr);
        reset_state();
    }
    // Installs the backend on the tree, opens the library and lists the adapter.
    void start(const FakeFunction& f) { start_tree({f}, f); }
    // The same on a tree of adapters with the same IDs; `record` is the one
    // at the bus of `opened`.
    void start_tree(const std::vector<FakeFunction>& tree, const FakeFunction& opened) {
        for (const auto& f : tree) sysfs.add(f);
        platform::install(make_host(sysfs, lines));
        ASSERT_EQ(mtlib_init(&handle), MTLIB_OK);
        const mtlib_pci_id table[] = {{0x1F5A, 0x7A20}, {0, 0}};
        mtlib_pci_device* list = nullptr;
        int count = 0;
        ASSERT_EQ(mtlib_get_pci_device_list(handle, table, &list, &count), MTLIB_OK);
        ASSERT_EQ(count, static_cast<int>(tree.size()));
        for (int i = 0; i < count; ++i)
            if (list[i].bus == opened.bus) record = list[i];
        std::free(list);  // the list comes from the general heap
        ASSERT_EQ(record.bus, opened.bus);
    }

    FakeSysfs sysfs;
    FakeFunction adapter;
    std::vector<std::string> lines;
    mtlib_handle_t handle = nullptr;
    mtlib_pci_device record{};
};

TEST_F(LibraryOnHost, MemoryMappedOpenReachesTheRegisterFile) {
    start(adapter);
    ASSERT_EQ(mtlib_open_pci_device(handle, &record, 0, 0, MTLIB_OPEN_NO_PEX_CFG), MTLIB_OK);
    uint8_t chip = 0;
    ASSERT_EQ(mtlib_in8(handle, 0x11B, &chip), MTLIB_OK);
    EXPECT_EQ(chip, pattern(0x11B));
    ASSERT_EQ(mtlib_out8(handle, 0x100, 0xAA), MTLIB_OK);
    auto registers = sysfs.resource(adapter, 0);
    EXPECT_EQ(registers[0x100], 0xAA);
    EXPECT_EQ(registers[0x004], 0x02) << "reset taken off at the end of open";
    EXPECT_EQ(sysfs.config(adapter)[0x04], pattern(0x04) | 0x03) << "memory and I/O decoding on";
    EXPECT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    EXPECT_TRUE(lines.empty());
}

TEST_F(LibraryOnHost, IoMappedOpenGoesThroughTheWindowSelect) {
    start(adapter);
    ASSERT_EQ(mtlib_open_pci_device(handle, &record, 1, 0, MTLIB_OPEN_NO_PEX_CFG), MTLIB_OK);
    uint8_t chip = 0;
    ASSERT_EQ(mtlib_in8(handle, 0x11B, &chip), MTLIB_OK);
    auto ports = sysfs.resource(adapter, 2);
    EXPECT_EQ(ports[0x00], 0x02) << "window 2 selected for offset 11Bh";
    EXPECT_EQ(chip, pattern(0x9B));
    EXPECT_EQ(ports[0x04], 0x02) << "reset through port e004";
    EXPECT_TRUE(lines.empty());
}

TEST_F(LibraryOnHost, MovingTheIoWindowIsRefusedBeforeAnyConfigurationWrite) {
    struct Case {
        const char* what;
        FakeFunction adapter;
    } cases[] = {
        {"window placed at e000", FakeFunction{}},
        {"no window placed",
         FakeFunction{.bars = {{0, 0xFE000000, 0x4000, false}, {2, 0xE000, 0x100, true, true}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start(c.adapter);
        auto before = sysfs.snapshot();
        // The open stops at the refused BAR write: no mapping, no command
        // register, no reset through ports the kernel never gave the adapter.
        EXPECT_EQ(mtlib_open_pci_device(handle, &record, 1, 0x300, MTLIB_OPEN_NO_PEX_CFG),
                  MTLIB_ERR_MAP_REGS);
        EXPECT_EQ(sysfs.config(c.adapter), before.at("bus/pci/devices/0000:01:00.0/config"));
        EXPECT_EQ(sysfs.resource(c.adapter, 2),
                  before.at("bus/pci/devices/0000:01:00.0/resource2"));
        EXPECT_TRUE(said(lines, {"moving the I/O window of 0000:01:00.0 to 0300 is refused"}));
        EXPECT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
        EXPECT_EQ(sysfs.snapshot(), before);
        lines.clear();
    }
}

TEST_F(LibraryOnHost, DriverBoundAdapterFailsWithCode16AndNothingWritten) {
    adapter.driver = "talvonet";
    start(adapter);
    auto config = sysfs.config(adapter);
    auto registers = sysfs.resource(adapter, 0);
    auto ports = sysfs.resource(adapter, 2);
    for (int use_io : {0, 1})
        EXPECT_EQ(mtlib_open_pci_device(handle, &record, use_io, 0, MTLIB_OPEN_NO_PEX_CFG),
                  MTLIB_ERR_MAP_REGS);
    const char* text = nullptr;
    ASSERT_EQ(mtlib_get_last_error_msg(handle, &text), MTLIB_OK);
    EXPECT_STREQ(text, "Failed to map control register file");
    EXPECT_EQ(sysfs.config(adapter), config);
    EXPECT_EQ(sysfs.resource(adapter, 0), registers);
    EXPECT_EQ(sysfs.resource(adapter, 2), ports);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(said(lines, {"talvonet", "echo 0000:01:00.0 | sudo tee"}));
}

// A at 01:00.0 and B at 02:00.0, whose 64-bit BAR at 1_fe000000 has A's BAR
// address as its low half. Opening B touches B alone, whatever B's state.
TEST_F(LibraryOnHost, OpeningAnAdapterNeverTouchesTheOneItsAddressAliases) {
    FakeFunction a;
    FakeFunction b{.bus = 2,
                   .bars = {{0, 0x1FE000000ull, 0x4000, false}, {2, 0xD000, 0x100, true}}};
    struct Case {
        const char* what;
        std::string driver;
        int result;
    } cases[] = {{"B free", "", MTLIB_OK}, {"B bound to a driver", "talvonet", MTLIB_ERR_MAP_REGS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        b.driver = c.driver;
        start_tree({a, b}, b);
        auto before = sysfs.snapshot();
        ASSERT_EQ(mtlib_open_pci_device(handle, &record, 0, 0, MTLIB_OPEN_NO_PEX_CFG), c.result);
        if (c.result == MTLIB_OK) {
            ASSERT_EQ(mtlib_out8(handle, 0x100, 0xAA), MTLIB_OK);
            EXPECT_EQ(sysfs.resource(b, 0)[0x100], 0xAA) << "B's register file above 4 GiB";
            EXPECT_EQ(sysfs.resource(b, 0)[0x004], 0x02) << "B out of reset";
            EXPECT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
        }
        auto after = sysfs.snapshot();
        for (const auto& [path, bytes] : before) {
            if (path.find("0000:01:00.0") != std::string::npos) {
                EXPECT_EQ(after.at(path), bytes) << path;
            }
        }
        if (!c.driver.empty()) {
            EXPECT_EQ(after, before) << "nothing of a bound adapter";
        }
        lines.clear();
    }
}

// B's I/O BAR register still holds e001, A's window, but the kernel assigned
// B none: its ports are never A's.
TEST_F(LibraryOnHost, AnIoWindowTheKernelDidNotAssignReachesNoOtherFunction) {
    FakeFunction a;
    FakeFunction b{.bus = 2,
                   .bars = {{0, 0xFD000000, 0x4000, false}, {2, 0xE000, 0x100, true, true}}};
    start_tree({a, b}, b);
    auto before = sysfs.snapshot();
    EXPECT_THROW(mtlib_open_pci_device(handle, &record, 1, 0, MTLIB_OPEN_NO_PEX_CFG), Fatal)
        << "the reset cannot be seen through ports B does not have";
    EXPECT_TRUE(said(lines, {"port e004 is outside the I/O windows of the open adapter",
                             "the kernel assigned 0000:02:00.0 no I/O window, run it without -m"}));
    auto after = sysfs.snapshot();
    for (const auto& [path, bytes] : before) {
        if (path.find("0000:01:00.0") != std::string::npos) {
            EXPECT_EQ(after.at(path), bytes) << path;
        }
    }
    handle = nullptr;  // the library was left mid-open; reset_state clears it
}

// The register file is mapped by BAR index through resourceN: a 64-bit BAR
// at a multiple of 4 GiB (low half 0, as the kernel and some firmware place
// it) is opened, peeked and written like any other.
TEST_F(LibraryOnHost, AWideBarAtAMultipleOfFourGiBIsUsable) {
    for (uint64_t start : {0x100000000ull, 0x200000000ull}) {
        SCOPED_TRACE(start);
        TearDown();
        SetUp();
        const FakeFunction high{.bars = {{0, start, 0x4000, false}}};
        start_tree({high}, high);
        uint8_t chip = 0;
        ASSERT_EQ(mtlib_peek_in8(handle, &record, 0x11B, &chip), MTLIB_OK);
        EXPECT_EQ(chip, pattern(0x11B));
        ASSERT_EQ(mtlib_open_pci_device(handle, &record, 0, 0, MTLIB_OPEN_NO_PEX_CFG), MTLIB_OK);
        ASSERT_EQ(mtlib_out8(handle, 0x100, 0xAA), MTLIB_OK);
        EXPECT_EQ(sysfs.resource(high, 0)[0x100], 0xAA);
        EXPECT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
        EXPECT_TRUE(lines.empty()) << lines[0];
    }
}

TEST_F(LibraryOnHost, AdaptersTheHostCannotServeAreExplainedNotReset) {
    struct Case {
        const char* what;
        FakeFunction f;
        int result;
        const char* line;
    } cases[] = {
        {"not in D0",
         {.power = "D3hot"},
         MTLIB_ERR_MAP_REGS,
         "0000:01:00.0 is in power state D3hot, not D0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start(c.f);
        auto before = sysfs.snapshot();
        EXPECT_EQ(mtlib_open_pci_device(handle, &record, 0, 0, MTLIB_OPEN_NO_PEX_CFG), c.result);
        EXPECT_TRUE(said(lines, {c.line})) << (lines.empty() ? "" : lines[0]);
        EXPECT_EQ(sysfs.snapshot(), before);
        lines.clear();
    }
}

}  // namespace
}  // namespace linuxtest
