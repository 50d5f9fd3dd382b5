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

    std::unique_ptr<talvoline::Store> store() const;

private:
    std::string direct_;
    std::string url_;
    std::unique_ptr<testsupport::FaultProxy> proxy_;
};

using Clock = std::chrono::steady_clock;

// The JSON objects of the lines of `text` (other lines left out).
std::vector<nlohmann::json> json_events(const std::string& text);
std::string text_of(const std::filesystem::path& file);

// Waits up to `limit` for an event of `file` that `match` accepts; false
// when none came.
bool wait_for_event(const std::filesystem::path& file,
                    const std::function<bool(const nlohmann::json&)>& match,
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

}  // namespace linetest
