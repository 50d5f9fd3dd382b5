// End to end on the Linux host: the real tool, without a simulated machine,
// in a private mount namespace whose /sys is a fake sysfs tree. The register
// files are plain files: a reset reads back as finished, while the VPD flag
// never moves, so the first EEPROM transfer times out (ERROR 003). What is
// checked is what the tool touches (the files of the tree, and with strace
// what it opens, maps and writes), what it says, and how it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/run_tool.h"
#include "tests/support/sysfs_trace.h"

namespace {

using namespace testsupport;
using linuxtest::FakeFunction;
using linuxtest::FakeSysfs;
namespace fs = std::filesystem;

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kDevices = "/sys/bus/pci/devices/";  // as the tool sees it
constexpr uint8_t kTalvo2Chip = 0xB3;
constexpr size_t kChipIdOffset = 0x11B;

// The files of one function in a snapshot of the tree.
std::map<std::string, std::vector<uint8_t>> files_of(
    const std::map<std::string, std::vector<uint8_t>>& snapshot, const FakeFunction& f) {
    std::map<std::string, std::vector<uint8_t>> files;
    // Appended, not `"/" + name`: GCC 12 at -O3 misreads that as an overlapping copy.
    std::string folder = "/";
    folder += f.name();
    folder += '/';
    for (const auto& [path, bytes] : snapshot)
        if (path.find(folder) != std::string::npos) files[path] = bytes;
    return files;
}

class LinuxHostRun : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kUnshare)) GTEST_SKIP() << "no unshare here";
        auto probe = run_program(kUnshare, {"-m", "--propagation", "private", "true"}, {});
        if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    }

    // Adds the function, with a Talvo2 chip identifier in its register file.
    void add(const FakeFunction& f) {
        auto dir = sysfs.add(f);
        if (!fs::exists(dir / "resource0")) return;
        auto regs = read_file(dir / "resource0");
        if (regs.size() > kChipIdOffset) regs[kChipIdOffset] = kTalvo2Chip;
        write_file(dir / "resource0", regs);
    }

    // Runs `script` in the namespace after /sys has become the fake tree; the
    // script's arguments are the tool and `args`.
    RunResult run_script(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"-m",         "--propagation",
                                         "private",    "sh",
                                         "-c",         "mount --bind \"$0\" /sys && " + script,
                                         sysfs.root(), tool_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = work.path();
        return run_program(kUnshare, argv, options);
    }
    RunResult run(const std::vector<std::string>& args) { return run_script("exec \"$@\"", args); }
    // The run under strace; the log is left in trace_log.
    RunResult run_traced(const std::vector<std::string>& args) {
        // LeakSanitizer cannot work under ptrace; the sanitizer build leaves it out here.
        return run_script(std::string("ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" exec "
                                      "strace -qq -s 0 -e trace=") +
                              kSysfsTraceCalls + " -o '" + trace_log().string() + "' \"$@\"",
                          args);
    }
    fs::path trace_log() const { return work / "trace"; }

    FakeSysfs sysfs;
    TempDir work;
};

// A search that finds nothing usable says what it found and why each was
// left out, with -v in one "left out" line per function, ends with ERROR 040
// and writes nothing.
TEST_F(LinuxHostRun, ListingSaysWhatItLeftOutAndWhy) {
    const FakeFunction bound{.device_id = 0x7A99, .driver = "talvonet"};
    const FakeFunction asleep{.bus = 2, .device_id = 0x7A99, .power = "D3hot"};
    const FakeFunction far{.domain = 0x10000, .bus = 4, .device_id = 0x7A99};
    for (const auto& f : {bound, asleep, far}) add(f);
    const auto before = sysfs.snapshot();
    const std::string table_head =
        "Index |   Chip Name   | PCI Bus | PCI Device | Vendor-ID | Device-ID\n"
        "--------------------------------------------------------------------\n";
    const std::vector<std::string> listing = {
        "talvovpd: left out 10000:04:00.0 (1f5a:7a99, no driver): in PCI domain 10000, which the "
        "tool cannot address\n",
        "talvovpd: left out 0000:01:00.0 (1f5a:7a99, driver talvonet): in use by its kernel "
        "driver\n",
        "talvovpd: left out 0000:02:00.0 (1f5a:7a99, no driver): in power state D3hot, not D0\n"};
    // Said with or without -v: the refusals and how to mend each.
    const std::vector<std::string> refusals = {
        "echo 0000:01:00.0 | sudo tee /sys/bus/pci/drivers/talvonet/unbind\n",
        "0000:02:00.0 is in power state D3hot, not D0: its registers do not answer"};
    const std::string quiet_domain_line =
        "talvovpd: 10000:04:00.0 (1f5a:7a99) is in PCI domain 10000, which the tool cannot "
        "address; only domain 0000 is visible\n";
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "-v" : "quiet");
        std::vector<std::string> args = {"-l", "-y", "1f5a", "-z", "7a99"};
        if (verbose) args.push_back("-v");
        auto r = run(args);
        // Every adapter refused: no table, a line that says so, and the
        // ending of a search that found none.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out.find(table_head), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("None of the 2 matching network interfaces could be opened ("),
                  std::string::npos)
            << r.out;
        const std::string ending = "ERROR 040: No network interface found\n\n";
        ASSERT_GE(r.err.size(), ending.size());
        EXPECT_EQ(r.err.substr(r.err.size() - ending.size()), ending) << r.err;
        for (const auto& line : listing) {
            EXPECT_EQ(r.err.find(line) != std::string::npos, verbose) << line << "in\n" << r.err;
        }
        EXPECT_EQ(r.err.find(quiet_domain_line) != std::string::npos, !verbose) << r.err;
        for (const auto& text : refusals) {
            EXPECT_NE(r.err.find(text), std::string::npos) << text << "\nin\n" << r.err;
        }
        EXPECT_EQ(sysfs.snapshot(), before);
    }
}

// Names follow the kernel's tree: A at 01:00.0 keeps "Talvo2#1" while a
// driver holds it, so B at 02:00.0 is "Talvo2#2" bound or unbound, in -l and
// -n alike. A's own name ends the run (ERROR 041 after the unbind line)
// instead of reaching B.
TEST_F(LinuxHostRun, ADriverBoundOrUnboundRenamesNoOtherAdapter) {
    const FakeFunction a{.driver = "talvonet"};
    add(a);
    add({.bus = 2});
    const std::string reached = "ERROR 003: TWSI bus error\n\n";
    auto ends_with = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    for (const char* driver : {"talvonet", ""}) {
        SCOPED_TRACE(driver);
        if (driver[0] == '\0') fs::remove(sysfs.dir(a) / "driver");  // A unbound
        auto r = run({"-l"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("  [1] |      Talvo2#2 |    2    |"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Talvo2#1 |    2 "), std::string::npos) << r.out;
        // B is reached: its EEPROM flag never moves here (ERROR 003). The
        // walk past a bound A says how to unbind it.
        r = run({"-a", "-n", "Talvo2#2"});
        EXPECT_TRUE(ends_with(r.err, reached)) << r.err;
        r = run({"-a", "-n", "Talvo2#1"});
        if (driver[0] != '\0') {
            EXPECT_NE(r.err.find("unbind"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("ERROR 041: Network Interface not found"), std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.err, reached);
        }
    }
}

// A 64-bit BAR at a multiple of 4 GiB (low half 0): the register file is
// mapped by BAR index, so the adapter is listed, named and opened like any
// (before, the search refused it: ERROR 041).
TEST_F(LinuxHostRun, AWideBarAtAMultipleOfFourGiBIsUsable) {
    const FakeFunction high{.bus = 3, .bars = {{0, 0x100000000ull, 0x4000, false}}};
    add(high);
    auto r = run({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  [0] |      Talvo2#1 |    3    |      0     |"), std::string::npos)
        << r.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-a", "-s", "03:00.0"}, {"-a", "-n", "Talvo2#1"}}) {
        // Opened and reset: the run reaches the EEPROM, whose flag never
        // moves in a plain file (ERROR 003, as for any adapter here).
        r = run(args);
        EXPECT_EQ(r.status, 1) << args[2];
        EXPECT_EQ(r.err, "ERROR 003: TWSI bus error\n\n") << args[2];
    }
}

// A at 01:00.0 and B at 02:00.0, whose 64-bit BAR at 1_fe000000 has A's
// address as its low half; C at 03:00.0 has IDs the tool does not search
// for. Selecting B opens, maps and writes B alone; naming it reads A's chip
// identifier through a read-only mapping, also while another run holds A.
TEST_F(LinuxHostRun, OnlyTheSelectedAdapterIsOpenedMappedOrWritten) {
    if (!strace_available()) GTEST_SKIP() << "no strace here";
    const FakeFunction a;
    const FakeFunction b{.bus = 2,
                         .bars = {{0, 0x1FE000000ull, 0x4000, false}, {2, 0xD000, 0x100, true}}};
    const FakeFunction c{.bus = 3, .vendor_id = 0x1F70, .device_id = 0x0001};
    for (const auto& f : {a, b, c}) add(f);
    // The other run's lock on A, as the backend takes it.
    int lock = open((sysfs.dir(a) / "config").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    struct Case {
        std::vector<std::string> args;
        bool reads_a;
    } cases[] = {{{"-b", "2", "-d", "0", "-a", "-v"}, false},
                 {{"-n", "talvo2#2", "-a", "-v"}, true}};
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.args[0]);
        const auto before = sysfs.snapshot();
        auto r = run_traced(c_.args);
        EXPECT_NE(r.out.find(status_line("Open device: ...")), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find("ERROR 003: TWSI bus error"), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 1);
        const auto after = sysfs.snapshot();
        EXPECT_EQ(files_of(after, a), files_of(before, a));
        EXPECT_EQ(files_of(after, c), files_of(before, c));
        EXPECT_EQ(sysfs.text(b, "driver_override"), "\n") << "B's override put back";
        EXPECT_EQ(sysfs.resource(b, 0)[4], 0x02) << "B was reset";
        const std::string dir_a = kDevices + a.name(), dir_b = kDevices + b.name();
        auto found =
            check_sysfs_trace(read_text(trace_log()), {.devices = kDevices,
                                                       .opened = dir_b,
                                                       .readable = {dir_a},
                                                       .header_only = {kDevices + c.name()}});
        for (const auto& line : found.violations) ADD_FAILURE() << line;
        EXPECT_EQ(found.mapped_writable, std::set<std::string>{dir_b + "/resource0"});
        EXPECT_EQ(found.mapped_read_only.count(dir_a + "/resource0"), c_.reads_a ? 1u : 0u);
    }
    close(lock);
}

// -m reaches ports only through the window the kernel gave the opened
// function: moving it is refused before any configuration write, and a BAR
// register that still holds another function's window (the kernel gave B
// none) reaches no port of that function: nothing of the other function is
// opened for writing, mapped or written (by strace, where it runs).
TEST_F(LinuxHostRun, IoWindowsStayWhereTheKernelPutThem) {
    const FakeFunction a;
    const FakeFunction b{.bus = 2,
                         .bars = {{0, 0xFD000000, 0x4000, false}, {2, 0xE000, 0x100, true, true}}};
    add(a);
    add(b);
    struct Case {
        std::vector<std::string> args;
        const FakeFunction& opened;
        std::string line;
        bool opened_untouched;
    } cases[] = {
        {{"-b", "1", "-d", "0", "-m", "-i", "300", "-a"},
         a,
         "talvovpd: moving the I/O window of 0000:01:00.0 to 0300 is refused: ports are reached "
         "only where the kernel placed the window (e000); leave out -i, or give -i e000\n"
         "ERROR 016: Open adapter failed\n",
         true},
        {{"-b", "2", "-d", "0", "-m", "-i", "300", "-a"},
         b,
         "moving the I/O window of 0000:02:00.0 to 0300 is refused: ports are reached only where "
         "the kernel placed the window, and it placed none; leave out -i and -m\n",
         true},
        {{"-b", "2", "-d", "0", "-m", "-a"},
         b,
         "port e004 is outside the I/O windows of the open adapter; such ports are not touched "
         "(reads give all ones, writes are dropped); the kernel assigned 0000:02:00.0 no I/O "
         "window, run it without -m\n",
         false},
    };
    const bool traced = strace_available();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const auto before = sysfs.snapshot();
        auto r = traced ? run_traced(c.args) : run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        const auto after = sysfs.snapshot();
        const FakeFunction& other = &c.opened == &a ? b : a;
        EXPECT_EQ(files_of(after, other), files_of(before, other));
        if (traced) {
            auto found =
                check_sysfs_trace(read_text(trace_log()), {.devices = kDevices,
                                                           .opened = kDevices + c.opened.name(),
                                                           .readable = {},
                                                           .header_only = {}});
            for (const auto& line : found.violations) ADD_FAILURE() << line;
        }
        if (c.opened_untouched) {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(sysfs.text(c.opened, "driver_override"), "\n");
    }
}

// The driver_override the run holds comes back however the run ends: a
// run that succeeds, one that fails after the open, one whose open is
// refused, one stopped by a signal while it works on the adapter, and one
// ended by SIGPIPE when the reader of its output went away.
TEST_F(LinuxHostRun, DriverOverrideComesBackOnEveryEnding) {
    const FakeFunction f;
    add(f);
    const std::string override_file = (sysfs.dir(f) / "driver_override").string();
    // Sends the signal once the tool holds the override (the EEPROM wait
    // that follows lasts two to three timer ticks). The file is looked at
    // with the shell's own read, not a program started each time, so that a
    // loaded machine does not see the tool finish first.
    const std::string until_held = "i=0; while [ $i -lt 200000 ]; do v=; read -r v < '" +
                                   override_file +
                                   "' 2>/dev/null; case \"$v\" in *talvovpd*) break;; esac; "
                                   "i=$((i+1)); done; ";
    auto signalled = [&](const char* signal) {
        return "\"$@\" & pid=$!; " + until_held +
               "case \"$v\" in *talvovpd*) echo held >&2;; esac; kill -" + signal +
               " $pid; wait $pid";
    };
    struct Case {
        const char* what;
        std::string script;
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {"success", "exec \"$@\"", {"-l"}, 0, ""},
        {"error after the open", "exec \"$@\"", {"-a"}, 1, "ERROR 003"},
        {"refused open", "exec \"$@\"", {"-m", "-i", "300", "-a"}, 1, "ERROR 016"},
        {"SIGTERM", signalled("TERM"), {"-a", "-v"}, 1, "held\n"},
        {"SIGHUP", signalled("HUP"), {"-a", "-v"}, 1, "held\n"},
        // Signals the tool does not stop at end the run as they would, with
        // the override back first.
        {"SIGUSR1", signalled("USR1"), {"-a", "-v"}, 128 + SIGUSR1, "held\n"},
        {"SIGALRM", signalled("ALRM"), {"-a", "-v"}, 128 + SIGALRM, "held\n"},
        // The reader of its output goes away: the tool's next write ends it
        // through SIGPIPE, as a pipe into head or a quit pager would.
        {"reader gone",
         "rm -f out.fifo && mkfifo out.fifo && { \"$@\" > out.fifo & pid=$!; head -c 120 "
         "out.fifo > /dev/null; wait $pid; }",
         {"-a", "-v"},
         128 + SIGPIPE,
         ""},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
#ifndef __SANITIZE_ADDRESS__
    // Faults too (AddressSanitizer keeps SIGSEGV and SIGBUS for its own report).
    all.push_back({"SIGSEGV", signalled("SEGV"), {"-a", "-v"}, 128 + SIGSEGV, "held\n"});
    all.push_back({"SIGBUS", signalled("BUS"), {"-a", "-v"}, 128 + SIGBUS, "held\n"});
#endif
    for (const char* held_before : {"(null)\n", "vfio-pci\n"}) {
        for (const auto& c : all) {
            SCOPED_TRACE(std::string(c.what) + ", before: " + held_before);
            std::ofstream(override_file) << held_before;
            auto r = run_script(c.script, c.args);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            const std::string back = sysfs.text(f, "driver_override");
            EXPECT_EQ(back, std::string(held_before) == "(null)\n" ? "\n" : held_before);
        }
    }
    // A restore that fails is reported with the command that clears the file:
    // here the file is swapped for a folder while the run holds it.
    std::ofstream(override_file) << "vfio-pci\n";
    const std::string swap = "\"$@\" & pid=$!; " + until_held + "case \"$v\" in *talvovpd*) rm '" +
                             override_file + "'; mkdir '" + override_file +
                             "';; esac; kill -TERM $pid; wait $pid";
    auto r = run_script(swap, {"-a", "-v"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The run sees the tree at /sys.
    const std::string seen = "/sys/bus/pci/devices/0000:01:00.0/driver_override";
    EXPECT_NE(r.err.find("talvovpd: cannot put back the driver_override of 0000:01:00.0 "
                         "('vfio-pci' again, in " +
                         seen + "); the tool's name is left there: echo vfio-pci | sudo tee " +
                         seen + "\n"),
              std::string::npos)
        << r.err;
    std::filesystem::remove(override_file);
}

// The host's lines come while the tool's verbose status lines are open
// ("Scan for devices: ...", "Open device: ..."): each line ends the status
// line first and stands on a line of its own, and the status word follows on
// the next line. The adapter at 03:00.0, asleep in D3hot, is named at the
// search with the reason, also when it is the one selected.
TEST_F(LinuxHostRun, HostLinesNeverBreakAStatusLine) {
    const FakeFunction a;
    const FakeFunction asleep{.bus = 3, .power = "D3hot"};
    add(a);
    add(asleep);
    const std::string asleep_line = "talvovpd: 0000:03:00.0 is in power state D3hot, not D0";
    // A text at the start of a line. Appended, not `"\n" + text`: GCC 12 at
    // -O3 misreads that as an overlapping copy.
    auto at_line_start = [](const std::string& text) {
        std::string line = "\n";
        return line += text;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> sequences;  // each found in the merged output
    } cases[] = {
        {{"-l", "-v"},
         0,
         {"Scan for devices: ...\ntalvovpd: left out 0000:03:00.0", at_line_start(asleep_line),
          "  [0] |      Talvo2#1 |    1    |"}},
        {{"-b", "3", "-d", "0", "-a", "-v"}, 1, {at_line_start(asleep_line), "ERROR 041"}},
        {{"-b", "1", "-d", "0", "-m", "-i", "300", "-a", "-v"},
         1,
         {"Open device: ...\ntalvovpd: moving the I/O window of 0000:01:00.0 to 0300 is refused",
          at_line_start(status_line("", "failed") + "ERROR 016")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto r = run_script("exec \"$@\" 2>&1", c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        for (const auto& text : c.sequences) {
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\nin\n" << r.out;
        }
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("talvovpd: ");
            EXPECT_TRUE(at == std::string::npos || at == 0) << "inside a line: " << line;
        }
    }
}

// A write of the function's config file that the kernel fails (EIO, injected
// by strace into the first configuration write, the open's command register)
// ends the run with ERROR 011 before the reset: the adapter's files are as
// they were, but for driver_override, which is back as well.
TEST_F(LinuxHostRun, AFailedConfigurationWriteEndsTheRunAtTheOpen) {
    if (!strace_available()) GTEST_SKIP() << "no strace here";
    const FakeFunction f;
    add(f);
    write_file(work / "new.raw", std::vector<uint8_t>(1024, 0x5A));
    const auto before = sysfs.snapshot();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-a"}, {"-P", "new.raw", "-M", "025f3c112233", "-v"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run_script(
            "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" exec strace -qq -o /dev/null "
            "-e trace=pwrite64 -e inject=pwrite64:error=EIO:when=1 \"$@\"",
            args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("talvovpd: writing configuration space of 0000:01:00.0 failed ("),
                  std::string::npos)
            << r.err;
        const std::string ending =
            "ERROR 011: Open adapter failed\n"
            "MTLIB: Failed to write one word to PCI/PEX config space\n\n";
        ASSERT_GE(r.err.size(), ending.size());
        EXPECT_EQ(r.err.substr(r.err.size() - ending.size()), ending) << r.err;
        EXPECT_EQ(sysfs.snapshot(), before) << "no reset, no command register, override back";
    }
}

}  // namespace
