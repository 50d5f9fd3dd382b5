// The library and the backend on an alias tree, run under strace: no file of
// another function than the opened one is opened for writing, mapped
// writably or written (the adapters a search returned are mapped read-only
// to read their chip identifier), and functions whose IDs are not searched
// for are read no further than their header.
//
// The scenario runs in a child (this test program again, with the disabled
// scenario test selected) so that strace sees it from the start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mtlib/mtlib.h"
#include "platform/linux/linux_host.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/sysfs_trace.h"

namespace linuxtest {
namespace {

constexpr const char* kTreeVariable = "LINUX_TESTS_TRACE_TREE";

// A at 01:00.0, B at 02:00.0 (BAR above 4 GiB, the low half A's), C at
// 03:00.0 with IDs the tool does not search for. The scenario opens B.
const FakeFunction kA;
const FakeFunction kB{.bus = 2,
                      .bars = {{0, 0x1FE000000ull, 0x4000, false}, {2, 0xD000, 0x100, true}}};
const FakeFunction kC{.bus = 3, .vendor_id = 0x1F70, .device_id = 0x0001};

// The scenario: list, open B memory-mapped and I/O-mapped, touch registers
// and configuration space, close.
TEST(HostTrace, DISABLED_Scenario) {
    const char* root = std::getenv(kTreeVariable);
    ASSERT_NE(root, nullptr);
    linux_host::Options options;
    options.sysfs_root = root;
    options.effective_uid = 0;
    platform::install(linux_host::make(options));
    using namespace mtlib;
    mtlib_handle_t handle = nullptr;
    ASSERT_EQ(mtlib_init(&handle), MTLIB_OK);
    const mtlib_pci_id table[] = {{0x1F5A, 0x7A20}, {0, 0}};
    mtlib_pci_device* list = nullptr;
    int count = 0;
    ASSERT_EQ(mtlib_get_pci_device_list(handle, table, &list, &count), MTLIB_OK);
    ASSERT_EQ(count, 2);
    // Naming reads the chip identifier of both without opening them.
    for (int i = 0; i < count; ++i) {
        uint8_t chip = 0;
        ASSERT_EQ(mtlib_peek_in8(handle, &list[i], 0x11B, &chip), MTLIB_OK);
        ASSERT_EQ(chip, pattern(0x11B));
    }
    mtlib_pci_device b = list[1];
    std::free(list);
    for (int use_io : {0, 1}) {
        ASSERT_EQ(mtlib_open_pci_device(handle, &b, use_io, 0, MTLIB_OPEN_NO_PEX_CFG), MTLIB_OK);
        uint8_t value = 0;
        mtlib_in8(handle, 0x11B, &value);
        mtlib_out8(handle, 0x158, 2);
        uint16_t word = 0;
        mtlib_read_pci_cfg_word(handle, 0x4C, &word);
        mtlib_write_pci_cfg_word(handle, 0x4C, word);
        ASSERT_EQ(mtlib_close_pci_device(handle), MTLIB_OK);
    }
    mtlib_finit(handle);
}

TEST(HostTrace, NothingOfAnotherFunctionIsOpenedForWritingMappedOrWritten) {
    if (!testsupport::strace_available()) GTEST_SKIP() << "no strace here";
    FakeSysfs sysfs;
    for (const auto& f : {kA, kB, kC}) sysfs.add(f);
    testsupport::TempDir out;
    auto log = out.path() / "trace";
    // LeakSanitizer cannot work under ptrace; the sanitizer build leaves it out here.
    std::string command =
        std::string(kTreeVariable) + "='" + sysfs.root() +
        "' ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" strace -f -qq -s 0 -e trace=" +
        testsupport::kSysfsTraceCalls + " -o '" + log.string() + "' '" +
        std::filesystem::read_symlink("/proc/self/exe").string() +
        "' --gtest_also_run_disabled_tests "
        "--gtest_filter=HostTrace.DISABLED_Scenario >/dev/null 2>&1";
    int status = std::system(command.c_str());
    std::string text = testsupport::read_text(log);
    if (text.find("openat") == std::string::npos)
        GTEST_SKIP() << "strace cannot trace here (ptrace refused?)";
    ASSERT_EQ(status, 0) << "the scenario failed; trace in " << log;
    auto devices = sysfs.root() + "/bus/pci/devices/";
    auto found = testsupport::check_sysfs_trace(text, {.devices = devices,
                                                       .opened = devices + kB.name(),
                                                       .readable = {devices + kA.name()},
                                                       .header_only = {devices + kC.name()}});
    EXPECT_TRUE(found.mapped_writable.count(devices + kB.name() + "/resource0"))
        << "the trace does not show B's register file mapped writably";
    EXPECT_TRUE(found.mapped_read_only.count(devices + kA.name() + "/resource0"))
        << "the trace does not show A's register file mapped read-only";
    for (const auto& line : found.violations) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace linuxtest
