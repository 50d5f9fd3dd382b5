/*
 * Puts a fault proxy between stations and a fresh PostgreSQL database, runs stations as child
 * processes, and checks boards against server records afterwards. Stations connect over TCP to the
 * proxy, which forwards to the server's Unix socket, while the checks connect directly and so
 * still work when the proxied way is broken. A test follows a background run by polling its output
 * file for JSON events, breaks the way at a chosen one, then collects the exit status. Settling
 * restores the way first, because the sync, the extra run and the lease return all need the
 * server.
 */
#include "tests/e2e/line/outage_fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "line/sha256.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {

namespace {

constexpr const char* kPgDefaultPort = "5432";

// Turns each %XX into its byte, so "%2Ftmp" gives "/tmp". A '%' with fewer than two characters
// after it is copied as it stands; two that do not start with a hex digit make std::stoi throw.
std::string percent_decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An empty image also counts as blank, since all_of is true for an empty range.
bool blank(const std::vector<uint8_t>& image) {
    return std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

std::string pg_socket_path() {
    // postgresql://USER@%2Fsome%2Ffolder[:PORT]
    std::string host = pg_host();
    std::string port = kPgDefaultPort;
    const auto colon = host.rfind(':');
    if (colon != std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    // PostgreSQL names its socket file after the port, so "%2Ftmp%2Fpg:5433" gives
    // "/tmp/pg/.s.PGSQL.5433". Decoding comes after the port is split off, so that an encoded
    // colon in the folder is not taken for the separator.
    return percent_decoded(host) + "/.s.PGSQL." + port;
}

ProxiedDatabase::ProxiedDatabase()
    : proxy_(std::make_unique<testsupport::FaultProxy>(
          testsupport::Upstream::unix_socket(pg_socket_path()))) {
    // The name must be set before through() runs, which puts it at the end of the URL.
    name_ = create_pg_database();
    direct_ = pg_url(name_);
    url_ = through(*proxy_);
}

std::string ProxiedDatabase::through(const testsupport::FaultProxy& proxy) const {
    const std::string server = pg_server().value();
    const auto scheme_end = server.find("://") + 3;
    const std::string user = server.substr(scheme_end, server.find('@') - scheme_end);
    return "postgresql://" + user + "@127.0.0.1:" + std::to_string(proxy.port()) + "/" + name_;
}

ProxiedDatabase::Way ProxiedDatabase::another_way() const {
    Way way;
    way.proxy = std::make_unique<testsupport::FaultProxy>(
        testsupport::Upstream::unix_socket(pg_socket_path()));
    way.url = through(*way.proxy);
    return way;
}

std::unique_ptr<talvoline::Store> ProxiedDatabase::store() const {
    return talvoline::Store::open(direct_);
}

// Returns -1 when the connection or the query fails, so that a failure cannot pass for a count of
// 0. The asking session does not count itself, as it is active while its query runs.
int ProxiedDatabase::sessions_inside_a_transaction(const std::string& pattern) const {
    PGconn* conn = PQconnectdb(direct_.c_str());
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND state = "
        "'idle in transaction' AND query ~* $2";
    const char* values[] = {name_.c_str(), pattern.c_str()};
    PGresult* res = PQexecParams(conn, sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
    const int n = PQresultStatus(res) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(res, 0, 0)) : -1;
    PQclear(res);
    PQfinish(conn);
    return n;
}

std::vector<nlohmann::json> json_events(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '{') continue;
        // With exceptions off, a line the run has only half written is discarded instead of
        // throwing; a later poll reads it whole.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

bool wait_for_event(const std::filesystem::path& file,
                    const std::function<bool(const nlohmann::json&)>& match, pid_t pid,
                    std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Looked at before the file, so that the run's last events count.
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so wait_run can still collect its status. With
        // WNOHANG, waitid also returns 0 while the child runs; si_pid, zeroed beforehand, then
        // stays 0 and tells the two cases apart.
        const bool ended =
            pid > 0 &&
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid;
        // The whole file is read again on each poll, so an event written before the call matches
        // too.
        for (const auto& e : json_events(testsupport::read_text(file)))
            if (match(e)) return true;
        if (ended) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return false;
}

std::function<bool(const nlohmann::json&)> event_is(const std::string& event,
                                                    const std::string& phase, int percent) {
    // Captures by copy, because the matcher outlives the arguments. With phase "programming" and
    // percent 30, an event at 45 matches and one at 20 does not; with the default of -1, an event
    // without a percent matches as well.
    return [=](const nlohmann::json& e) {
        if (e.value("event", "") != event) return false;
        if (phase.empty()) return true;
        return e.value("phase", "") == phase && e.value("percent", -1) >= percent;
    };
}

Finished wait_run(pid_t pid, const Station& st, const std::string& out_file,
                  std::chrono::milliseconds limit) {
    Finished f;
    const auto deadline = Clock::now() + limit;
    int raw = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &raw, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(pid, SIGKILL);
        // Blocks until the killed child is reaped, so no zombie stays and its output files are
        // final when read below.
        waitpid(pid, &raw, 0);
        f.status = -1;
    } else if (WIFEXITED(raw)) {
        f.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        // A run ended by SIGKILL (9) from kill_now() thus reports 137, distinct from the -1 of the
        // time limit.
        f.status = 128 + WTERMSIG(raw);
    }
    f.out = testsupport::read_text(st.dir() / out_file);
    f.err = testsupport::read_text(st.dir() / (out_file + ".err"));
    if (f.status == -1) f.err += "\n[test: killed after the time limit]\n";
    return f;
}

BackgroundRun::BackgroundRun(const Station& st, const std::vector<std::string>& args,
                             const std::string& out_file)
    : st_(st), out_file_(out_file), pid_(st.start_line(args, out_file)) {}

BackgroundRun::~BackgroundRun() {
    // The guard matters after wait(), which sets pid_ to -1: kill(-1, ...) would signal every
    // process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool BackgroundRun::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                             std::chrono::milliseconds limit) const {
    return wait_for_event(log(), match, pid_, limit);
}

// Does not reap: pid_ stays set so that wait() or the destructor collects the child.
void BackgroundRun::kill_now() const {
    if (pid_ > 0) kill(pid_, SIGKILL);
}

Finished BackgroundRun::wait(std::chrono::milliseconds limit) {
    Finished f = wait_run(pid_, st_, out_file_, limit);
    pid_ = -1;
    return f;
}

void expect_line_holds(const ProxiedDatabase& db, const std::vector<NamedStation>& stations,
                       std::uint64_t size, bool all_programmed) {
    auto store = db.store();
    const auto records = store->boards();
    const auto pool = store->pool_status();
    // No address in two ok records (a record sent back twice is one too many).
    expect_disjoint_blocks(records);

    std::uint64_t recorded = 0;
    for (const auto& r : records)
        if (r.result == "ok") recorded += static_cast<std::uint64_t>(r.mac_count);
    for (const auto& s : stations) {
        for (size_t i = 0; i < s.pc->boards().size(); ++i) {
            SCOPED_TRACE(s.name + " " + s.pc->slot(i));
            const auto image = s.pc->eeprom(i);
            // With all_programmed, a blank board goes on to the count below and fails there, as no
            // record's image matches it.
            if (blank(image) && !all_programmed) continue;
            const std::string master =
                talvoline::sha256_hex(testsupport::read_file(s.pc->dir() / "master.raw"));
            int holding = 0;
            for (const auto& r : records)
                if (r.result == "ok" && r.station == s.name && r.slot == s.pc->slot(i) &&
                    image == s.pc->programmed(i, *r.mac)) {
                    ++holding;
                    EXPECT_EQ(r.image_sha256, master) << "the record names another image";
                }
            EXPECT_EQ(holding, 1) << "ok records on the server whose image the board holds";
        }
    }

    // Every address must be in exactly one state: with 256 addresses and ok blocks of 3, 1, 3 and
    // 1, used is 8 and the other three add up to 248.
    EXPECT_EQ(pool.free + pool.reserved + pool.used + pool.spoiled, size);
    EXPECT_EQ(pool.used, recorded) << "used addresses that are no ok record's, or the reverse";
    for (auto mac : pool.spoiled_addresses)
        for (const auto& r : records)
            if (r.result == "ok" && r.mac) {
                // A block is half-open: three addresses from M cover M to M+2, and M+3 is outside
                // it.
                EXPECT_FALSE(mac >= *r.mac && mac < *r.mac + static_cast<unsigned>(r.mac_count))
                    << talvoline::format_mac(mac) << " spoiled but a board's";
            }
}

LeaseStation::LeaseStation(const std::vector<testsupport::AdapterSpec>& boards,
                           const std::string& url, const std::string& name, int lease,
                           bool realtime)
    : pc_(boards, url, realtime), name_(name), lease_(lease) {
    pc_.set_env(kServerTimeoutVariable, std::to_string(kServerTimeoutMs));
}

std::vector<std::string> LeaseStation::program(const std::vector<std::string>& more) const {
    std::vector<std::string> args = {
        "program", "master.raw",           "--json",  "--station", name_,
        "--lease", std::to_string(lease_), "--cache", "lease.db"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

testsupport::RunResult LeaseStation::lease(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {"lease"};
    args.insert(args.end(), words.begin(), words.end());
    // The same cache file and station name as in program(), so that sync and return act on the
    // lease its runs took.
    args.insert(args.end(), {"--station", name_, "--cache", "lease.db"});
    return pc_.line(args, 60);
}

void add_pool(const Station& st, std::uint64_t size) {
    // The last address is inclusive, hence the -1: a size of 256 ends at kPoolFirst + 255.
    const auto r = st.line({"pool", "add", talvoline::mac_argument(kPoolFirst),
                            talvoline::mac_argument(kPoolFirst + size - 1)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

int ok_boards(const std::string& json_out) {
    int ok = -1;
    for (const auto& e : json_events(json_out))
        if (e.value("event", "") == "summary") ok = e.value("ok", -1);
    return ok;
}

void settle_and_check(ProxiedDatabase& db, const std::vector<LeaseStation*>& stations,
                      std::uint64_t size, bool all_on_record) {
    db.proxy().restore();
    std::vector<NamedStation> named;
    for (LeaseStation* s : stations) {
        SCOPED_TRACE(s->name());
        named.push_back(s->named());
        // The sync must precede the run, which would otherwise not find on the server the boards
        // recorded only in the cache.
        const auto sync = s->lease({"sync"});
        EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
        const auto run = s->pc().line(s->program());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        if (all_on_record) {
            EXPECT_EQ(ok_boards(run.out), 0) << "boards programmed again: " << run.out;
        }
        const auto back = s->lease({"return"});
        EXPECT_EQ(back.status, 0) << back.out << back.err;
    }
    expect_line_holds(db, named, size);
    EXPECT_EQ(db.store()->pool_status().reserved, 0u);
}

}  // namespace linetest
