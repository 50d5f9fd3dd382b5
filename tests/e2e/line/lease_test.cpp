// A station with a lease on both backends: it programs from its lease file
// while its database cannot be reached (a SQLite file in a folder that is
// not there, a PostgreSQL port that refuses, one that never answers),
// sends the records back later, each once, and returns what it did not use;
// a lease that ran out gives nothing; --lease-always programs from the
// lease with the database there; a run killed while it programs from the
// lease leaves its blocks for the next run to settle.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/e2e/line/line_fixture.h"
#include "tests/e2e/line/outage_fixture.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {
namespace {

using talvoline::format_mac;
using talvoline::Mac;
using talvoline::mac_argument;

constexpr auto npos = std::string::npos;
constexpr Mac kPoolSize = 0x100;

class LineLease : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql") {
            if (!pg_server()) GTEST_SKIP() << kPgUrlVariable << " is not set";
            db_ = pg_url(create_pg_database());
            // A port of loopback where nothing listens: every call is refused.
            unreachable_ = "postgresql://postgres@127.0.0.1:1/line";
        }
    }

    // A station on `boards` boards whose line is db_ (empty: its own file).
    std::unique_ptr<Station> station(int boards, int write_us = 0) {
        auto st = std::make_unique<Station>(mixed_boards(boards, write_us), db_, write_us > 0);
        if (unreachable_.empty()) unreachable_ = (st->dir() / "gone" / "line.db").string();
        st->set_env("TALVOLINE_SERVER_TIMEOUT_MS", "500");
        auto r = st->line(
            {"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + kPoolSize - 1)});
        EXPECT_EQ(r.status, 0) << r.err;
        return st;
    }

    // The pool's counts add up, and what is reserved is the leases'.
    static void expect_counts(const talvoline::PoolStatus& p, std::uint64_t leased) {
        EXPECT_EQ(p.free + p.reserved + p.used + p.spoiled, kPoolSize);
        EXPECT_EQ(p.leased, leased);
        EXPECT_EQ(p.reserved, leased);
    }

    // Every board holds the image with the block of its one "ok" record.
    static void expect_boards_on_record(const Station& st) {
        const auto records = st.records();
        expect_disjoint_blocks(records);
        for (size_t i = 0; i < st.boards().size(); ++i) {
            SCOPED_TRACE(st.slot(i));
            int oks = 0;
            for (const auto& r : records) oks += r.slot == st.slot(i) && r.result == "ok";
            EXPECT_EQ(oks, 1);
            const auto* rec = last_ok(records, st.slot(i));
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(st.eeprom(i), st.programmed(i, *rec->mac));
        }
    }

    std::string db_;           // empty: each station's own SQLite file
    std::string unreachable_;  // a database text that cannot be opened
};

TEST_P(LineLease, AStationOffItsDatabaseProgramsFromTheLeaseAndSendsTheRecordsOnce) {
    auto st = station(6);
    auto take = st->line({"lease", "take", "20", "--station", "st1", "--cache", "c.db"});
    ASSERT_EQ(take.status, 0) << take.err;
    expect_counts(st->pool(), 20);

    auto run = st->line({"--db", unreachable_, "program", "master.raw", "--station", "st1",
                         "--lease", "20", "--cache", "c.db"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("programmed 6, failed 0, skipped 0, left 0"), npos) << run.out;
    EXPECT_NE(run.err.find("cannot be reached"), npos) << run.err;
    EXPECT_NE(run.err.find("boards get their blocks from the lease, 20 addresses left"), npos)
        << run.err;
    EXPECT_NE(run.err.find("6 records of boards are in the lease file c.db"), npos) << run.err;
    EXPECT_TRUE(st->records().empty());

    // What the station holds, from its file alone.
    auto shown =
        st->line({"--db", unreachable_, "lease", "--station", "st1", "--cache", "c.db", "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const auto held = nlohmann::json::parse(shown.out);
    EXPECT_EQ(held["reachable"], false);
    EXPECT_EQ(held["leased"], 20);
    EXPECT_EQ(held["used"], 12);  // three two-port boards and three one-port ones
    EXPECT_EQ(held["left"], 8);
    EXPECT_EQ(held["unsent"], 6);
    auto offline_sync =
        st->line({"--db", unreachable_, "lease", "sync", "--station", "st1", "--cache", "c.db"});
    EXPECT_EQ(offline_sync.status, 1);
    auto offline_return =
        st->line({"--db", unreachable_, "lease", "return", "--station", "st1", "--cache", "c.db"});
    EXPECT_EQ(offline_return.status, 1);

    // Back on the database: each record once, however often it is sent.
    for (const char* expected : {"sent 6 records", "sent 0 records"}) {
        auto sync = st->line({"lease", "sync", "--station", "st1", "--cache", "c.db"});
        ASSERT_EQ(sync.status, 0) << sync.err;
        EXPECT_NE(sync.out.find(expected), npos) << sync.out;
    }
    expect_boards_on_record(*st);
    auto p = st->pool();
    EXPECT_EQ(p.used, 12u);
    expect_counts(p, 8);

    // A second run with the database there skips every board.
    auto again =
        st->line({"program", "master.raw", "--station", "st1", "--lease", "20", "--cache", "c.db"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("skipped 6"), npos) << again.out;

    auto back = st->line({"lease", "return", "--station", "st1", "--cache", "c.db"});
    ASSERT_EQ(back.status, 0) << back.err;
    p = st->pool();
    EXPECT_EQ(p.free, kPoolSize - 12);
    expect_counts(p, 0);
    expect_boards_on_record(*st);
}

TEST_P(LineLease, ALeaseThatRanOutGivesNoBlock) {
    auto st = station(2);
    ASSERT_EQ(st->line({"pool", "lease-time", "1s"}).status, 0);
    ASSERT_EQ(st->line({"lease", "take", "10", "--station", "st1", "--cache", "c.db"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto run = st->line({"--db", unreachable_, "program", "master.raw", "--station", "st1",
                         "--lease", "10", "--cache", "c.db"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("left 2"), npos) << run.out;
    EXPECT_NE(run.err.find("the lease gives no block: it ran out"), npos) << run.err;
    EXPECT_NE(run.err.find("the lease is exhausted: 2 boards left untouched"), npos) << run.err;
    for (size_t i = 0; i < st->boards().size(); ++i) {
        const auto eeprom = st->eeprom(i);
        EXPECT_TRUE(std::all_of(eeprom.begin(), eeprom.end(), [](uint8_t b) { return b == 0xFF; }))
            << st->slot(i) << " was written";
    }
    // Past its time the lease is the line's to take back, as spoiled.
    auto reclaim = st->line({"pool", "reclaim", "st1"});
    EXPECT_EQ(reclaim.status, 0) << reclaim.err;
    auto p = st->pool();
    EXPECT_EQ(p.spoiled, 10u);
    expect_counts(p, 0);
}

TEST_P(LineLease, LeaseAlwaysTakesEveryBlockFromTheLeaseAndRecordsItOnTheDatabase) {
    auto st = station(4);
    auto run = st->line({"program", "master.raw", "--station", "st1", "--lease", "12",
                         "--lease-always", "--cache", "c.db"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    expect_boards_on_record(*st);
    // The blocks are the lease's: its first twelve addresses, eight of them used.
    for (const auto& r : st->records()) {
        ASSERT_TRUE(r.mac);
        EXPECT_LT(*r.mac + static_cast<Mac>(r.mac_count), kPoolFirst + 12) << format_mac(*r.mac);
    }
    auto p = st->pool();
    EXPECT_EQ(p.used, 8u);
    expect_counts(p, 4);
    auto shown = st->line({"pool", "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const auto pool = nlohmann::json::parse(shown.out);
    EXPECT_EQ(pool["leased"], 4);
    EXPECT_EQ(pool["reserved"], 4);
    ASSERT_EQ(pool["leases"].size(), 1u);
    EXPECT_EQ(pool["leases"][0]["name"], "st1");
    EXPECT_EQ(pool["leases"][0]["left"], 4);
    EXPECT_EQ(pool["leases"][0]["machine"], st->machine_id());
}

TEST_P(LineLease, TheLeaseIsRefilledInTheBackgroundWhileBoardsRun) {
    // Four boards one after the other need eight addresses; the lease holds
    // four, and the keeper tops it up below three while the boards run.
    auto st = station(4, 2000);
    auto run = st->line({"program", "master.raw", "--station", "st1", "--lease", "4", "--lease-low",
                         "3", "--lease-always", "--jobs", "1", "--cache", "c.db"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("programmed 4, failed 0, skipped 0, left 0"), npos) << run.out;
    EXPECT_NE(run.out.find("(from the lease)"), npos) << run.out;
    expect_boards_on_record(*st);
    const auto p = st->pool();
    EXPECT_EQ(p.used, 8u);
    EXPECT_GE(p.leased, 3u);
    expect_counts(p, p.leased);
}

// A listening port that never answers: connections are taken by the system
// and nothing comes back, as with a network that stops without a reset.
class SilentPort {
public:
    SilentPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            ADD_FAILURE() << "no silent port";
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { close(fd_); }
    std::string url() const {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/line";
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(LineLeaseBound, ADatabaseThatNeverAnswersCostsTheTimeBoundOnly) {
    Station st(mixed_boards(3));
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 99)}).status,
        0);
    ASSERT_EQ(st.line({"lease", "take", "10", "--station", "st1", "--cache", "c.db"}).status, 0);
    SilentPort silent;
    st.set_env("TALVOLINE_SERVER_TIMEOUT_MS", "300");
    const auto t0 = std::chrono::steady_clock::now();
    auto run = st.line({"--db", silent.url(), "program", "master.raw", "--station", "st1",
                        "--lease", "10", "--cache", "c.db"},
                       30);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("programmed 3"), npos) << run.out;
    EXPECT_NE(run.err.find("no answer within 300 ms"), npos) << run.err;
    EXPECT_LT(took, 10.0);
    auto shown = st.line({"--db", silent.url(), "lease", "--station", "st1", "--cache", "c.db"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("records not sent 3"), npos) << shown.out;
}

TEST_P(LineLease, ARunKilledWhileProgrammingFromTheLeaseLeavesItsBlocksToTheNextRun) {
    auto st = station(4, 2000);
    ASSERT_EQ(st->line({"lease", "take", "20", "--station", "st1", "--cache", "c.db"}).status, 0);
    const pid_t pid = st->start_line({"--db", unreachable_, "program", "master.raw", "--station",
                                      "st1", "--lease", "20", "--cache", "c.db", "--json"},
                                     "run.json");
    // Killed once the first board is programming (its block given from the lease).
    bool programming = false;
    for (int i = 0; i < 300 && !programming; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        programming =
            testsupport::read_text(st->dir() / "run.json").find("\"programming\"") != npos;
    }
    ASSERT_TRUE(programming) << testsupport::read_text(st->dir() / "run.json");
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    for (const auto& e : json_events(testsupport::read_text(st->dir() / "run.json"))) {
        if (e["event"] == "reserved") {
            EXPECT_EQ(e.value("lease", false), true) << e.dump();
        }
    }

    auto next = st->line({"--db", unreachable_, "program", "master.raw", "--station", "st1",
                          "--lease", "20", "--cache", "c.db"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    // The blocks the killed run gave are settled by what their boards hold.
    EXPECT_NE(next.out.find("of an earlier run that ended"), npos) << next.out;
    EXPECT_EQ(testsupport::read_text(st->dir() / "run.json").find("\"done\""), npos)
        << "the run was killed after a board was done";
    auto sync = st->line({"lease", "sync", "--station", "st1", "--cache", "c.db"});
    ASSERT_EQ(sync.status, 0) << sync.err;
    expect_boards_on_record(*st);
    auto back = st->line({"lease", "return", "--station", "st1", "--cache", "c.db"});
    ASSERT_EQ(back.status, 0) << back.err;
    expect_counts(st->pool(), 0);
}

// The station's way to the database is cut (or hangs) after two boards and
// restored after two more: it goes on from the lease, says so, comes back to
// the pool, and every record is on the database once when the run ends.
class LineLeaseOutage : public ::testing::TestWithParam<std::string> {};

TEST_P(LineLeaseOutage, TheStationGoesOnFromTheLeaseAndComesBack) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    Station st(mixed_boards(6, 2000), db.url(), true);
    st.set_env("TALVOLINE_SERVER_TIMEOUT_MS", "400");
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + kPoolSize - 1)})
            .status,
        0);
    const pid_t pid = st.start_line({"program", "master.raw", "--station", "st1", "--lease", "8",
                                     "--jobs", "1", "--cache", "c.db", "--json"},
                                    "run.json");
    // Waits until `n` boards are done.
    auto done = [&](size_t n) {
        for (int i = 0; i < 1500; ++i) {
            size_t seen = 0;
            for (const auto& e : json_events(testsupport::read_text(st.dir() / "run.json")))
                seen += e["event"] == "done";
            if (seen >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_TRUE(done(2));
    if (GetParam() == "cut")
        db.proxy().cut();
    else
        db.proxy().hang();
    ASSERT_TRUE(done(4));
    db.proxy().restore();
    const Finished run = wait_run(pid, st, "run.json");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("the database does not answer"), npos) << run.err << run.out;
    EXPECT_NE(run.err.find("the database answers again"), npos) << run.err;
    EXPECT_EQ(run.err.find("not yet on the database"), npos) << run.err;
    expect_line_holds(db, {{&st, "st1"}}, kPoolSize);
    auto p = db.store()->pool_status();
    EXPECT_EQ(p.reserved, p.leased);
    auto back = st.line({"lease", "return", "--station", "st1", "--cache", "c.db"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(db.store()->pool_status().reserved, 0u);
}

// The way hangs the moment the station's registration reached the database,
// before the lease file is open: the run goes on from the lease.
TEST(LineLeaseMoments, AWayLostAtTheRegistrationLeavesTheStationOnItsLease) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    Station st(mixed_boards(2), db.url());
    st.set_env("TALVOLINE_SERVER_TIMEOUT_MS", "300");
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + kPoolSize - 1)})
            .status,
        0);
    ASSERT_EQ(st.line({"lease", "take", "10", "--station", "st1", "--cache", "c.db"}).status, 0);
    db.proxy().watch("INSERT INTO stations");
    db.proxy().fault_after(testsupport::FaultProxy::Mode::hang, 1);
    auto run = st.line(
        {"program", "master.raw", "--station", "st1", "--lease", "10", "--cache", "c.db"}, 60);
    EXPECT_TRUE(db.proxy().fired());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("programmed 2"), npos) << run.out;
    EXPECT_NE(run.err.find("the database cannot be reached"), npos) << run.err;
    EXPECT_NE(run.err.find("no answer within 300 ms"), npos) << run.err;
    db.proxy().restore();
    ASSERT_EQ(st.line({"lease", "sync", "--station", "st1", "--cache", "c.db"}).status, 0);
    expect_line_holds(db, {{&st, "st1"}}, kPoolSize);
}

INSTANTIATE_TEST_SUITE_P(Faults, LineLeaseOutage, ::testing::Values("cut", "hang"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Backends, LineLease, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace linetest
