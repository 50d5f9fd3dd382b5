// Programming killed midway: a -P of a new image over an old one is killed
// with SIGKILL at several points. Every EEPROM write reaches the image file at
// once, so the file shows what a board would hold after a power cut there:
// the new image up to the double word being written and the old image behind
// it, nothing else. A second -P of the same image then succeeds.
//
// The signals a user sends (Ctrl-C, kill, a hang-up, Ctrl-\) to a -P on a
// machine held to the wall clock stop it only between the critical
// stretches: the old image or the whole new one is left, the window closed,
// the adapter out of reset.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;
using Image = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The tool started in the background, so that the test can kill it. Its
// output goes to files in the working folder.
class Background {
public:
    Background(const std::filesystem::path& machine, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::filesystem::path& trace = {}) {
        std::vector<std::string> argv{tool_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"TALVOVPD_SIM=" + machine.string()};
        if (!trace.empty()) env.push_back("TALVOVPD_SIM_TRACE=" + trace.string());
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        pid_ = fork();
        if (pid_ == 0) exec(argv, env, cwd);
    }
    ~Background() {
        if (pid_ > 0 && !reaped_) kill_now();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return pid_ > 0; }
    // True while the process has not ended.
    bool running() {
        if (reaped_) return false;
        reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_;
        return !reaped_;
    }
    // Sends `signal` and waits for the end; returns the wait status, or -1
    // when the run had ended before.
    int signal_and_wait(int signal) {
        if (!running()) return -1;
        ::kill(pid_, signal);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        return status_;
    }
    // Kills it (if it still runs) and returns the wait status.
    int kill_now() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return status_;
    }

private:
    [[noreturn]] static void exec(std::vector<std::string>& argv, std::vector<std::string>& env,
                                  const std::filesystem::path& cwd) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        args.push_back(nullptr);
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }

    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// First offset at which `image` differs from `fresh`, or its size.
size_t prefix_length(const Image& image, const Image& fresh) {
    auto m = std::mismatch(image.begin(), image.end(), fresh.begin(), fresh.end());
    return static_cast<size_t>(m.first - image.begin());
}

// True when `image` holds `fresh` up to some offset and `before` behind the
// double word that holds that offset.
bool fresh_prefix_over_old(const Image& image, const Image& fresh, const Image& before) {
    if (image.size() != fresh.size() || image.size() != before.size()) return false;
    size_t end = std::min(image.size(), prefix_length(image, fresh) / 4 * 4 + 4);
    return std::equal(image.begin() + static_cast<long>(end), image.end(),
                      before.begin() + static_cast<long>(end));
}

// True when `image` differs from `before` only in the double words that
// sizing writes test values to: 0..3 and 126 + 128 k .. + 3, wrapping at the
// EEPROM's size.
bool only_sizing_bytes_differ(const Image& image, const Image& before) {
    for (size_t i = 0; i < image.size(); ++i) {
        size_t in_block = i % 128;
        bool sizing = i < 4 || in_block >= 126 || in_block < 2;
        if (image[i] != before[i] && !sizing) return false;
    }
    return image.size() == before.size();
}

const Image kPattern = {0x44, 0x33, 0x22, 0x11};  // sizing's test pattern at offset 0

struct KillPoint {
    std::string label;
    std::function<bool(const Image& now, const Image& fresh)> reached;
};

std::function<bool(const Image&, const Image&)> prefix_at_least(size_t n) {
    return [n](const Image& now, const Image& fresh) { return prefix_length(now, fresh) >= n; };
}

const std::vector<KillPoint>& kill_points() {
    static const std::vector<KillPoint> list = {
        {"sizing",
         [](const Image& now, const Image&) {
             return std::equal(kPattern.begin(), kPattern.end(), now.begin());
         }},
        {"first double word", prefix_at_least(4)},
        {"a quarter", prefix_at_least(256)},
        {"half", prefix_at_least(512)},
        {"three quarters", prefix_at_least(768)},
        {"last double words", prefix_at_least(1016)},
        {"read-back or loader", [](const Image& now, const Image& fresh) { return now == fresh; }},
    };
    return list;
}

class InterruptedProgram : public E2E {
protected:
    Image fresh = master_image();
    Image before;

    void SetUp() override {
        // Every byte of the old image differs from the new one, and its
        // first double word from the test pattern.
        for (uint8_t b : fresh) before.push_back(b ^ 0x5A);
        // A realtime machine: the waits sleep through the transfers, so only
        // the wall clock makes a -P last long enough to be caught (about
        // 0.4 s of transfers, then the loader's 0.8 s).
        host.realtime = true;
        spec.write_us = 1000;
        spec.read_us = 200;
        write_file(dir / "new.raw", fresh);
    }

    std::string describe(const Image& left) const {
        if (left == before) return "old image";
        if (left == fresh) return "new image";
        if (std::equal(kPattern.begin(), kPattern.end(), left.begin()) &&
            only_sizing_bytes_differ(left, before))
            return "old, test pattern";
        if (fresh_prefix_over_old(left, fresh, before)) return "new over old";
        return only_sizing_bytes_differ(left, before) ? "old, test values" : "OTHER";
    }

    // Checks the trace of a stopped run: no protected write outside a
    // window, the last window closed, the adapter's last reset write the one
    // that ends reset. Returns the number of windows opened.
    int windows_closed_in_trace() const {
        std::string last_window, last_reset;
        int windows = 0;
        for (const auto& line : trace_lines()) {
            EXPECT_NE(line.rfind("violation", 0), 0u) << line;
            if (line.rfind("reg.w8 0158 ", 0) == 0) last_window = line;
            if (line == "reg.w8 0158 02") ++windows;
            if (line.rfind("reg.w8 0004 ", 0) == 0) last_reset = line;
        }
        EXPECT_EQ(last_window, "reg.w8 0158 01");
        EXPECT_EQ(last_reset, "reg.w8 0004 02");
        return windows;
    }

    // Starts -P over the old image and kills it once `point` shows in the
    // image file. Returns the image the killed run left, or nothing when the
    // test did not catch the run at that point (the run is fast, and a busy
    // machine may keep the test from looking in time).
    std::optional<Image> program_and_kill(const KillPoint& point) {
        set_eeprom(before);
        auto machine = write_machine(dir.path(), host, {spec});
        Background tool(machine, {"-P", "new.raw"}, dir.path());
        EXPECT_TRUE(tool.started());
        auto deadline = Clock::now() + std::chrono::seconds(60);
        bool reached = false;
        while (tool.running() && Clock::now() < deadline) {
            Image now = eeprom();
            if (now.size() == fresh.size() && point.reached(now, fresh)) {
                reached = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        int status = tool.kill_now();
        if (!reached) return std::nullopt;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "not killed; wait status " << status << "\n"
            << read_text(dir / "err.txt");
        return eeprom();
    }

    // Tries a few times before giving up on catching the run at `point`.
    Image program_and_kill_retrying(const KillPoint& point) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (auto left = program_and_kill(point)) return *left;
        }
        ADD_FAILURE() << "the run never showed the point before it ended";
        return eeprom();
    }
};

TEST_F(InterruptedProgram, KilledRunLeavesNewPrefixOverOldAndRerunRecovers) {
    std::printf("\n| killed at           | new image up to | left behind          |\n");
    std::printf("|---------------------|----------------:|----------------------|\n");
    for (const auto& point : kill_points()) {
        SCOPED_TRACE(point.label);
        Image left = program_and_kill_retrying(point);
        ASSERT_EQ(left.size(), fresh.size());
        bool prefix = fresh_prefix_over_old(left, fresh, before);
        bool sizing = only_sizing_bytes_differ(left, before);
        // A kill during sizing may leave its test values (the tool cannot
        // guard against that); anywhere else only new bytes over old ones.
        if (point.label == "sizing") {
            EXPECT_TRUE(prefix || sizing);
        } else {
            EXPECT_TRUE(prefix) << "first difference from the new image at "
                                << prefix_length(left, fresh);
        }
        std::printf("| %-19s | %15zu | %-20s |\n", point.label.c_str(), prefix_length(left, fresh),
                    describe(left).c_str());

        auto r = run({"-P", "new.raw"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(eeprom() == fresh) << "the second -P did not leave the new image";
    }
}

struct SignalCase {
    size_t point;  // in kill_points()
    int signal;
    std::string name;
};

TEST_F(InterruptedProgram, SignalStopsTheRunBetweenStretches) {
    const std::vector<SignalCase> cases = {
        {0, SIGINT, "SIGINT"},    // sizing
        {2, SIGTERM, "SIGTERM"},  // a quarter of the image written
        {4, SIGHUP, "SIGHUP"},    // three quarters
        {6, SIGQUIT, "SIGQUIT"},  // read-back
    };
    // Held to the wall clock, a -P takes about 1.3 s: 2 ms a write, with
    // 1000 polls of the VPD flag each.
    host.access_ns = 2000;
    spec.write_us = 2000;
    spec.read_us = 200;
    for (const auto& c : cases) {
        const KillPoint& point = kill_points()[c.point];
        SCOPED_TRACE(c.name + " at " + point.label);
        host.realtime = true;
        int status = -1;
        for (int attempt = 0; attempt < 5 && status == -1; ++attempt) {
            set_eeprom(before);
            std::filesystem::remove(trace_path());
            auto machine = write_machine(dir.path(), host, {spec});
            Background tool(machine, {"-P", "new.raw"}, dir.path(), trace_path());
            ASSERT_TRUE(tool.started());
            auto deadline = Clock::now() + std::chrono::seconds(60);
            while (tool.running() && Clock::now() < deadline) {
                Image now = eeprom();
                if (now.size() == fresh.size() && point.reached(now, fresh)) {
                    status = tool.signal_and_wait(c.signal);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        ASSERT_NE(status, -1) << "the run never showed the point before it ended";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
        EXPECT_EQ(read_text(dir / "err.txt"),
                  "ERROR 020: Interrupted by " + c.name + ", stopped at a safe point\n\n");

        const int windows = windows_closed_in_trace();
        // Sizing's window is the first: a stop there (a signal caught late
        // on a busy machine lands in programming) keeps the old image, any
        // later stop holds the whole new one.
        EXPECT_EQ(describe(eeprom()), windows <= 1 ? "old image" : "new image");

        host.realtime = false;
        auto r = run({"-P", "new.raw"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(eeprom() == fresh) << "the second -P did not leave the new image";
    }
}

// A reader of the verbose output that goes away (`| head`) while the run
// prints inside a stretch: sizing's dots come while its test values stand in
// the EEPROM, the loader's while the BARs are cleared. The run ends quietly
// through SIGPIPE as usual, but only once the stretch is over.
TEST_F(InterruptedProgram, ReaderGoneInsideAStretchEndsTheRunAfterIt) {
    struct Case {
        const char* line;  // the reader takes the output up to this text
        const char* left;  // what the EEPROM then holds
    };
    const Case cases[] = {
        {"Detect EEPROM: .", "old image"},
        {"Start config loader: .", "new image"},
    };
    // The output the run prints up to each point, from a run that keeps
    // its reader.
    host.realtime = false;
    set_eeprom(before);
    const std::string out = run({"-P", "new.raw", "-v"}).out;
    host.realtime = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const size_t at = out.find(c.line);
        ASSERT_NE(at, std::string::npos) << out;
        set_eeprom(before);
        std::filesystem::remove(trace_path());
        auto machine = write_machine(dir.path(), host, {spec});
        RunOptions options;
        options.cwd = dir.path();
        options.env["TALVOVPD_SIM"] = machine.string();
        options.env["TALVOVPD_SIM_TRACE"] = trace_path().string();
        // The reader takes the output up to the end of the line's text and
        // is gone long before the run's next dot (a transfer on a machine
        // held to the wall clock).
        const std::string script = "{ \"$0\" -P new.raw -v; echo $? >status.txt; } | head -c " +
                                   std::to_string(at + std::strlen(c.line)) + " >/dev/null";
        const auto r = run_program("/bin/sh", {"-c", script, tool_path()}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_text(dir / "status.txt"), std::to_string(128 + SIGPIPE) + "\n");
        EXPECT_EQ(r.err, "");
        windows_closed_in_trace();
        EXPECT_EQ(describe(eeprom()), c.left);
    }
}

}  // namespace
