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
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "mtlib/mtlib.h"
#include "platform/linux/linux_host.h"
#include "tests/unit/linux/fake_sysfs.h"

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

struct Violations {
    std::vector<std::string> found;
    bool mapped_b = false;     // the trace saw B's register file mapped writably
    bool read_only_a = false;  // ... and A's read-only
};

// `a` may be mapped read-only (a search returned it), B is the opened one, C
// has IDs nobody searches for.
Violations check_trace(const std::string& log, const std::string& devices, const std::string& a,
                       const std::string& b, const std::string& c) {
    static const std::regex open_re(R"re(openat\(AT_FDCWD, "([^"]+)", ([A-Z_|]+).*\)\s+= (\d+))re");
    static const std::regex fd_re(R"re(\b(mmap|pread64|pwrite64|write|close)\((.*)\)\s+= )re");
    Violations v;
    std::map<std::string, std::string> fds;  // open descriptor -> path
    std::istringstream lines(log);
    std::string line;
    auto foreign = [&](const std::string& path) {
        return path.rfind(devices, 0) == 0 && path.rfind(b, 0) != 0;
    };
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, open_re)) {
            fds[m[3]] = m[1];
            bool writable = m[2].str().find("O_RDWR") != std::string::npos ||
                            m[2].str().find("O_WRONLY") != std::string::npos;
            if (writable && foreign(m[1])) v.found.push_back("opened for writing: " + line);
            continue;
        }
        if (!std::regex_search(line, m, fd_re)) continue;
        std::string call = m[1], args = m[2];
        std::vector<std::string> parts;
        for (size_t at = 0, next; at != std::string::npos;
             at = next == std::string::npos ? next : next + 2) {
            next = args.find(", ", at);
            parts.push_back(args.substr(at, next == std::string::npos ? next : next - at));
        }
        std::string fd = call == "mmap" ? (parts.size() > 4 ? parts[4] : "") : parts[0];
        auto it = fds.find(fd);
        if (it == fds.end()) continue;
        const std::string& path = it->second;
        if (call == "close") {
            fds.erase(it);
        } else if (call == "mmap") {
            const bool writable =
                parts.size() > 2 && parts[2].find("PROT_WRITE") != std::string::npos;
            const bool peek = !writable && path == a + "/resource0";
            if (foreign(path) && !peek) v.found.push_back("mapped: " + line);
            if (path == b + "/resource0" && writable) v.mapped_b = true;
            if (peek) v.read_only_a = true;
        } else if (call == "pwrite64" || call == "write") {
            if (foreign(path)) v.found.push_back("written: " + line);
        } else if (call == "pread64" && path == c + "/config" && parts.size() == 4) {
            if (std::stoul(parts[2]) + std::stoul(parts[3]) > 64)
                v.found.push_back("read past the header: " + line);
        }
    }
    return v;
}

TEST(HostTrace, NothingOfAnotherFunctionIsOpenedForWritingMappedOrWritten) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace here";
    FakeSysfs sysfs;
    for (const auto& f : {kA, kB, kC}) sysfs.add(f);
    testsupport::TempDir out;
    auto log = out.path() / "trace";
    // The leak checker cannot run under ptrace: the traced scenario runs
    // without it (the sanitizer build keeps the other checks).
    std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" " +
                          std::string(kTreeVariable) + "='" + sysfs.root() +
                          "' strace -f -qq -s 0 -e trace=openat,mmap,pread64,pwrite64,write,close "
                          "-o '" +
                          log.string() + "' '" +
                          std::filesystem::read_symlink("/proc/self/exe").string() +
                          "' --gtest_also_run_disabled_tests "
                          "--gtest_filter=HostTrace.DISABLED_Scenario >/dev/null 2>&1";
    int status = std::system(command.c_str());
    std::ifstream in(log);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().find("openat") == std::string::npos)
        GTEST_SKIP() << "strace cannot trace here (ptrace refused?)";
    ASSERT_EQ(status, 0) << "the scenario failed; trace in " << log;
    auto devices = sysfs.root() + "/bus/pci/devices/";
    auto v = check_trace(text.str(), devices, devices + kA.name(), devices + kB.name(),
                         devices + kC.name());
    EXPECT_TRUE(v.mapped_b) << "the trace does not show B's register file mapped";
    EXPECT_TRUE(v.read_only_a) << "the trace does not show A's register file mapped read-only";
    for (const auto& line : v.found) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace linuxtest
