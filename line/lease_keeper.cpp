// The lease keeper; see lease_keeper.h.
#include "line/lease_keeper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "line/lease.h"
#include "line/station_identity.h"
#include "line/store/lease_cache.h"
#include "line/store/url.h"

namespace talvoline {
namespace {

// Runs the lease upkeep in a second process and carries its news back to the station. LeaseKeeper
// starts this same program as lease keep, whose loop, keep_lease, writes one line to standard
// output after a round. poll picks these lines up from the non-blocking pipe, and stop ends the
// child and reaps it. The two sides share only the pipe's text lines, so the words written by
// keep_lease and those matched in poll must change together.
constexpr auto kUpPeriod = std::chrono::milliseconds(1000);   // between rounds while up
constexpr auto kDownPeriod = std::chrono::milliseconds(500);  // between tries while down
constexpr size_t kReadChunk = 4096;

// This program's own binary, for the keeper's run.
std::string self_program() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? "talvoline" : self.string();
}

// Written straight to the descriptor: stdio would hold the line back in its buffer, as standard
// output is a pipe here.
void say(const std::string& line) {
    std::string text = line + "\n";
    write_all(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

LeaseKeeper::LeaseKeeper(const KeeperSettings& s) {
    // The database text goes in the environment, not the argument list
    // that every user of the PC can read.
    const char* before = std::getenv(kDbEnvironment);
    const std::string saved = before ? before : "";
    setenv(kDbEnvironment, s.database.c_str(), 1);
    try {
        proc_ = spawn_tool(self_program(),
                           {"lease", "keep", "--station", s.station, "--cache", s.cache, "--size",
                            std::to_string(s.size), "--low", std::to_string(s.low),
                            s.offline ? "--offline" : "--online"});
    } catch (...) {
        before ? setenv(kDbEnvironment, saved.c_str(), 1) : unsetenv(kDbEnvironment);
        throw;
    }
    before ? setenv(kDbEnvironment, saved.c_str(), 1) : unsetenv(kDbEnvironment);
}

LeaseKeeper::~LeaseKeeper() {
    stop();
}

LeaseKeeper::News LeaseKeeper::poll(std::string& text) {
    News news = News::none;
    char chunk[kReadChunk];
    for (int fd : {proc_.out, proc_.err}) {
        if (fd < 0) continue;
        // Ends when the non-blocking pipe has nothing more. Standard error is read too but
        // dropped, since a full pipe would block the keeper at its next write there.
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
            if (fd == proc_.out) buffer_.append(chunk, static_cast<size_t>(n));
    }
    // Only whole lines are taken; a half line waits in buffer_ for the next call. Later lines win:
    // after "down x" and "up" the result is up, though text already holds "x", so text counts only
    // with News::down.
    for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line == "up") {
            news = News::up;
        } else if (line.rfind("down ", 0) == 0) {
            news = News::down;
            text = line.substr(5);
        }
    }
    return news;
}

void LeaseKeeper::stop() {
    if (proc_.pid < 0) return;
    kill(proc_.pid, SIGTERM);
    int status = 0;
    while (waitpid(proc_.pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (int fd : {proc_.out, proc_.err, proc_.progress})
        if (fd >= 0) close(fd);
    // Back to -1 everywhere, so a second stop, such as the destructor's, returns at once and poll
    // skips the closed descriptors.
    proc_ = ToolProcess{};
}

int keep_lease(const KeeperSettings& s) {
    auto cache = LeaseCache::open(s.cache, false);  // the station holds the lock
    const std::string machine = machine_identity();
    std::unique_ptr<Store> store;
    bool up = !s.offline;  // the database answered the last round
    for (;;) {
        try {
            if (!store) {
                auto fresh = Store::open(choose_database(s.database), server_timeout_ms());
                fresh->register_station(s.station, machine);
                check_cache_owner(*fresh, *cache);
                // Kept only once registration and the owner check have passed; if either throws,
                // store stays empty and the next round does all three steps again.
                store = std::move(fresh);
            }
            renew_lease(*store, *cache);
            sync_records(*store, *cache);
            const CacheState state = cache->state();
            // With size 100, low 25 and 20 left, 80 are taken. The test against size matters when
            // low is larger than size: with size 10, low 50 and 20 left, the unsigned subtraction
            // would wrap to a huge number.
            if (!state.reclaimed && state.left < s.low && state.left < s.size)
                take_lease(*store, *cache, s.size - state.left);
            say("up");
            up = true;
        } catch (const StoreError& e) {
            // Dropping the connection makes the next round open a new one, register and check
            // again.
            store.reset();
            say(std::string("down ") + e.what());
            up = false;
        }
        std::this_thread::sleep_for(up ? kUpPeriod : kDownPeriod);
    }
}

}  // namespace talvoline
