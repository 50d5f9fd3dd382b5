// Stations cut off from their line's server: a fresh PostgreSQL database of
// the test server reached through a fault proxy on loopback (the stations get
// the proxy's address, the test's own checks go straight to the server), the
// JSON events of a run in the background, and the checks of what a line must
// hold after any outage.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "line/store/store.h"
#include "tests/e2e/line/line_fixture.h"
#include "tests/support/fault_proxy.h"

namespace linetest {

#define SKIP_WITHOUT_PG_SERVER() \
    if (!pg_server()) GTEST_SKIP() << kPgUrlVariable << " is not set (scripts/test.sh sets it)"

// The Unix socket the test server listens on (from TALVOLINE_TEST_PG_URL).
std::string pg_socket_path();

class ProxiedDatabase {
public:
    // A new database on the test server and a proxy in front of it.
    ProxiedDatabase();

    // The URL the stations get: the proxy's port on 127.0.0.1.
    const std::string& url() const { return url_; }
    // The URL straight to the server, for the test's own look at the line.
    const std::string& direct_url() const { return direct_; }
    testsupport::FaultProxy& proxy() { return *proxy_; }

    // Another way to the database: a proxy of its own and the URL through it,
    // for a station whose way breaks alone.
    struct Way {
        std::unique_ptr<testsupport::FaultProxy> proxy;
        std::string url;
    };
    Way another_way() const;

    std::unique_ptr<talvoline::Store> store() const;
    // The server's sessions of this database inside a transaction whose last
    // statement matches `pattern` (a regular expression, any case) and that
    // waits for the next: a client gone silent there holds its locks.
    int sessions_inside_a_transaction(const std::string& pattern) const;

private:
    std::string through(const testsupport::FaultProxy& proxy) const;

    std::string name_;
    std::string direct_;
    std::string url_;
    std::unique_ptr<testsupport::FaultProxy> proxy_;
};

using Clock = std::chrono::steady_clock;

// The JSON objects of the lines of `text` (other lines left out).
std::vector<nlohmann::json> json_events(const std::string& text);

// Waits up to `limit` for an event of `file` that `match` accepts; false
// when none came, or when the run `pid` (if given) ended without one.
bool wait_for_event(const std::filesystem::path& file,
                    const std::function<bool(const nlohmann::json&)>& match, pid_t pid = 0,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// An event matcher: `event`, and for a "phase" event the phase at or past
// `percent`.
std::function<bool(const nlohmann::json&)> event_is(const std::string& event,
                                                    const std::string& phase = "",
                                                    int percent = -1);

// A run started with Station::start_line, and what it left.
struct Finished {
    int status = -1;  // exit status, 128 + signal when killed, -1: killed after the limit
    std::string out;
    std::string err;
};
// Waits up to `limit` for `pid`; kills it (SIGKILL) when it is not done by then.
Finished wait_run(pid_t pid, const Station& st, const std::string& out_file,
                  std::chrono::milliseconds limit = std::chrono::seconds(90));

// talvoline ARGS... of a station in the background (Station::start_line),
// killed and reaped at the end of its scope if the test has not waited for it:
// a test that stops half-way leaves no run behind.
class BackgroundRun {
public:
    BackgroundRun(const Station& st, const std::vector<std::string>& args,
                  const std::string& out_file);
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    bool started() const { return pid_ > 0; }
    std::filesystem::path log() const { return st_.dir() / out_file_; }
    std::string text() const { return testsupport::read_text(log()); }
    // wait_for_event on the run's output.
    bool wait_for(const std::function<bool(const nlohmann::json&)>& match,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    void kill_now() const;
    Finished wait(std::chrono::milliseconds limit = std::chrono::seconds(90));

private:
    const Station& st_;
    std::string out_file_;
    pid_t pid_ = -1;
};

// What must hold for the boards of `stations` after any outage, once the
// stations' records are back on the server: each board holds the image
// with the block of exactly one "ok" record of its slot on the server,
// no address is in two boards' blocks nor in two ok records, the
// pool's counts add up to its `size`, its used addresses are those of the ok
// records, and no spoiled address is any board's. `all_programmed`: every
// board must be programmed (else a board may be blank, unrecorded).
struct NamedStation {
    const Station* pc;
    std::string name;  // its --station
};
void expect_line_holds(const ProxiedDatabase& db, const std::vector<NamedStation>& stations,
                       std::uint64_t size, bool all_programmed = true);

// The server time-out the stations of these tests get: short, so that a
// hung way costs little.
inline constexpr const char* kServerTimeoutVariable = "TALVOLINE_SERVER_TIMEOUT_MS";
inline constexpr int kServerTimeoutMs = 300;

// A station of the line with a lease: its PC (a simulated machine), its name
// and its lease cache in its folder, and the lease size its runs ask for.
class LeaseStation {
public:
    // The station reaches the database at `url` (ProxiedDatabase::url() or
    // that of another way).
    LeaseStation(const std::vector<testsupport::AdapterSpec>& boards, const std::string& url,
                 const std::string& name, int lease, bool realtime = true);

    Station& pc() { return pc_; }
    const Station& pc() const { return pc_; }
    const std::string& name() const { return name_; }
    NamedStation named() const { return {&pc_, name_}; }
    // "program master.raw --json --station NAME --lease N --cache FILE", then `more`.
    std::vector<std::string> program(const std::vector<std::string>& more = {}) const;
    // "lease WORDS... --station NAME --cache FILE".
    testsupport::RunResult lease(const std::vector<std::string>& words) const;

private:
    Station pc_;
    std::string name_;
    int lease_;
};

// Adds the pool FIRST..FIRST+size-1 of the tests (through `st`'s database).
void add_pool(const Station& st, std::uint64_t size);

// The end of every outage: the way restored, each station's records sent back
// (lease sync), a run of each that finds every board on record, its lease
// returned; then the line must hold (expect_line_holds) with no address
// reserved any more. `all_on_record`: the outage left every board programmed
// and the run after the sync must find each on record (else it programs
// those left).
void settle_and_check(ProxiedDatabase& db, const std::vector<LeaseStation*>& stations,
                      std::uint64_t size, bool all_on_record = true);

// The boards a run's summary event counts as ok, -1 without one.
int ok_boards(const std::string& json_out);

}  // namespace linetest
