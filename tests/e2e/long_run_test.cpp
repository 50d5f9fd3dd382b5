// A long run on one simulated adapter: a thousand cycles of -P and -V, in one
// process over the tool's own code. Each run starts as a fresh process would:
// the module states reset, the machine loaded anew (a power-on), the tool's
// main called with its command line. Over the cycles the number of open
// files and the memory in use must not grow, and every cycle must give the
// results of the first: the same console output, the same simulated time,
// the same EEPROM content. Leaks the counters cannot see are left to the
// sanitizer build's leak checker.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// Part of the sanitizer runtime's interface (the compiler ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "app/exit.h"
#include "app/getopt.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "mtlib/mtlib.h"
#include "platform/sim/sim.h"
#include "tests/support/image_builder.h"
#include "tests/support/in_process.h"
#include "tests/support/machine_builder.h"

namespace {

using namespace testsupport;
using Image = std::vector<uint8_t>;

constexpr int kCycles = 1000;
constexpr int kWarmUp = 5;  // cycles before the counters are taken

// Bytes the program holds on the heap now. Resident memory says little in
// the sanitizer build, whose allocator keeps freed memory in quarantine.
// The sanitizer's count is exact; the C library's also counts the freed
// blocks its caches keep for reuse, which varies by a few KiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
constexpr size_t kHeapSlack = 256;
size_t heap_in_use() {
    return __sanitizer_get_current_allocated_bytes();
}
#else
constexpr bool kSanitizerBuild = false;
constexpr size_t kHeapSlack = 16 * 1024;
size_t heap_in_use() {
    return mallinfo2().uordblks;
}
#endif

// Standard output into a file for the lifetime of the object.
class CapturedStdout {
public:
    explicit CapturedStdout(const std::filesystem::path& file) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
    }
    ~CapturedStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

private:
    int saved_ = -1;
};

[[noreturn]] void library_fatal(mtlib::FatalKind, const char*) {
    throw tv::ProgramExit{1};
}

struct ToolRun {
    int status = -1;
    std::string out;
    uint64_t sim_ns = 0;
    bool operator==(const ToolRun&) const = default;
};

// One run of the tool as a fresh process would make it.
ToolRun run_tool_in_process(const std::filesystem::path& machine,
                            const std::filesystem::path& capture, std::vector<std::string> args) {
    testsupport::reset_all_state();
    auto backend = sim::load_machine(machine.string(), "");
    sim::SimPlatform* simulated = backend.get();
    platform::install(std::move(backend));
    ToolRun run;
    {
        CapturedStdout captured(capture);
        run.status = testsupport::run_main(std::move(args));
    }
    run.out = read_text(capture);
    run.sim_ns = simulated->now_ns();
    return run;
}

int open_files() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

long resident_kib() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

struct Usage {
    int files;
    long rss_kib;
    size_t heap;
};

Usage usage() {
    return {open_files(), resident_kib(), heap_in_use()};
}

// The master image, and one with another MAC address in its records (so the
// identity lines show which image the loader took) and other "P&G " values.
Image image_a() {
    return master_image();
}
Image image_b() {
    Image image = master_image();
    image[271] = 0x11;  // the 4th byte of MAC address 1 (record 0x0100 at 264)
    image[524] = 0x77;  // the first "P&G " value
    return image;
}

class LongRun : public testing::Test {
protected:
    TempDir dir;
    std::filesystem::path old_cwd_;
    tv::ExitHandler old_exit_ = nullptr;
    mtlib::FatalHandler old_fatal_ = nullptr;

    // The tool runs in the folder: file arguments may not begin with '/'.
    void SetUp() override {
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        old_exit_ = tv::set_exit_handler(tv::throw_program_exit);
        old_fatal_ = mtlib::set_fatal_handler(library_fatal);
    }
    void TearDown() override {
        tv::set_exit_handler(old_exit_);
        mtlib::set_fatal_handler(old_fatal_);
        std::filesystem::current_path(old_cwd_);
    }
};

// One cycle: -P of one of the two images, -V against it, and the image the
// EEPROM then holds.
struct Cycle {
    ToolRun program, verify;
    bool stored = false;
    bool operator==(const Cycle&) const = default;
};

std::string describe(int cycle, const Cycle& c) {
    return "cycle " + std::to_string(cycle) + ": -P status " + std::to_string(c.program.status) +
           ", -V status " + std::to_string(c.verify.status) + ", EEPROM " +
           (c.stored ? "as programmed" : "NOT as programmed") + "\n-P output:\n" + c.program.out +
           "\n-V output:\n" + c.verify.out;
}

void print_usage(const Usage& start, const Usage& end) {
    std::printf("open files:  %d -> %d\n", start.files, end.files);
    std::printf("resident:    %ld KiB -> %ld KiB%s\n", start.rss_kib, end.rss_kib,
                kSanitizerBuild ? " (sanitizer quarantine, not checked)" : "");
    std::printf("heap in use: %zu -> %zu bytes\n", start.heap, end.heap);
}

TEST_F(LongRun, ThousandProgramVerifyCyclesWithoutGrowthOrDrift) {
    HostSpec host;
    host.access_ns = 20000;  // the loader's delays cost fewer clock polls
    auto machine = write_machine(dir.path(), host, {AdapterSpec{}});
    const Image images[2] = {image_a(), image_b()};
    const std::string files[2] = {"a.raw", "b.raw"};
    for (int i = 0; i < 2; ++i) write_file(files[i], images[i]);
    auto one_cycle = [&](int which) {
        Cycle c;
        c.program = run_tool_in_process(machine, dir / "stdout.txt", {"-P", files[which], "-v"});
        c.verify = run_tool_in_process(machine, dir / "stdout.txt", {"-V", files[which], "-v"});
        c.stored = read_file(dir / "board1.eeprom") == images[which];
        return c;
    };

    const Cycle first[2] = {one_cycle(0), one_cycle(1)};
    for (const Cycle& c : first) {
        ASSERT_TRUE(c.program.status == 0 && c.verify.status == 0 && c.stored) << describe(0, c);
    }
    EXPECT_NE(first[0].program.out.find("MAC Addr= 02:5f:3c:00:00:00"), std::string::npos);
    EXPECT_NE(first[1].program.out.find("MAC Addr= 02:5f:3c:11:00:00"), std::string::npos);

    Usage start{}, end{};
    int differing = 0;
    auto began = std::chrono::steady_clock::now();
    for (int cycle = 2; cycle < kCycles; ++cycle) {
        Cycle c = one_cycle(cycle % 2);
        if (!(c == first[cycle % 2]) && ++differing <= 3) ADD_FAILURE() << describe(cycle, c);
        if (cycle == kWarmUp - 1) start = usage();
        if (cycle == kCycles - 1) end = usage();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("\n%d cycles of -P and -V, %.1f s for the last %d\n", kCycles, seconds,
                kCycles - 2);
    print_usage(start, end);
    EXPECT_EQ(differing, 0) << "cycles that differ from the first two";
    EXPECT_EQ(end.files, start.files) << "open files grow";
    EXPECT_LE(end.heap, start.heap + kHeapSlack) << "heap grows";
    if (!kSanitizerBuild) {
        EXPECT_LE(end.rss_kib, start.rss_kib + 1024) << "resident memory grows";
    }
}

}  // namespace
