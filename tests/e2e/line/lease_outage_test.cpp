// Stations with a lease whose way to the line's server breaks (cut, hang
// without a reset, slow) before the run or at moments of it, and comes back
// or not: the station programs on from its lease, is restarted during the
// outage, or shares the pool with another station cut off at once. After the
// way is back (records sent back, a run that finds the boards on record, the
// lease returned) the line holds: each board its own addresses and exactly
// one record of them on the server, the pool's counts right.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>

#include "tests/e2e/line/outage_fixture.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {
namespace {

constexpr std::uint64_t kPoolSize = 256;
constexpr int kLease = 16;  // two stations' worth of 4 boards (8 addresses each)

enum class Fault { cut, hang, slow };

struct Moment {
    const char* event;  // empty: before the run
    const char* phase;
    int percent;
    bool before_the_run() const { return std::string(event).empty(); }
};

constexpr Moment kBefore{"", "", -1};
constexpr Moment kNever{"never", "", -1};
constexpr Moment kSurvey{"board", "", -1};
constexpr Moment kProgramming{"phase", "programming", 30};
constexpr Moment kVerifying{"phase", "verifying", 10};

struct Outage {
    const char* name;
    bool lease_taken;  // `lease take` before the run
    Fault fault;
    int slow_ms;  // of a slow way
    Moment at;    // the fault comes
    Moment back;  // the way comes back; kNever: not during the run
    int status;   // the run's
    bool warns;   // the station meets the fault (a hang over before its next call goes unseen)
};

void PrintTo(const Outage& o, std::ostream* os) {
    *os << o.name;
}

void break_way(testsupport::FaultProxy& proxy, const Outage& o) {
    if (o.fault == Fault::cut) proxy.cut();
    if (o.fault == Fault::hang) proxy.hang();
    if (o.fault == Fault::slow) proxy.slow(o.slow_ms);
}

bool untouched(const Station& st) {
    for (size_t i = 0; i < st.boards().size(); ++i) {
        const auto e = st.eeprom(i);
        if (!std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0xFF; })) return false;
    }
    return true;
}

class LeaseOutage : public ::testing::TestWithParam<Outage> {};

TEST_P(LeaseOutage, TheStationProgramsThroughItAndTheLineHoldsAfterwards) {
    SKIP_WITHOUT_PG_SERVER();
    const Outage& o = GetParam();
    ProxiedDatabase db;
    LeaseStation st(mixed_boards(4, 1500, 150), db.url(), "s", kLease);
    add_pool(st.pc(), kPoolSize);
    if (o.lease_taken) {
        const auto take = st.lease({"take", std::to_string(kLease)});
        ASSERT_EQ(take.status, 0) << take.out << take.err;
        ASSERT_EQ(db.store()->pool_status().reserved, static_cast<std::uint64_t>(kLease));
    }

    if (o.at.before_the_run()) break_way(db.proxy(), o);
    const auto t0 = Clock::now();
    BackgroundRun background(st.pc(), st.program(), "run");
    ASSERT_TRUE(background.started());
    if (!o.at.before_the_run()) {
        ASSERT_TRUE(background.wait_for(event_is(o.at.event, o.at.phase, o.at.percent)))
            << background.text();
        break_way(db.proxy(), o);
    }
    if (std::string(o.back.event) != kNever.event) {
        ASSERT_TRUE(background.wait_for(event_is(o.back.event, o.back.phase, o.back.percent)))
            << background.text();
        db.proxy().restore();
    }
    const Finished run = background.wait(std::chrono::seconds(60));
    const auto took = Clock::now() - t0;
    ASSERT_EQ(run.status, o.status) << run.out << run.err;
    if (o.status == 0) {
        EXPECT_EQ(ok_boards(run.out), 4) << run.out;
        // A hung call costs the time-out, not the run.
        EXPECT_LT(took, std::chrono::seconds(30));
        if (o.warns) {
            EXPECT_NE(run.err.find("boards get their blocks from the lease, "), std::string::npos)
                << "no warning that the station runs on its lease:\n"
                << run.err;
        }
    } else {
        // Without a lease to go on with, no board gets a block.
        EXPECT_TRUE(untouched(st.pc())) << run.out;
    }
    settle_and_check(db, {&st}, kPoolSize, o.status == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LeaseOutage,
    ::testing::Values(
        Outage{"cut_before_the_run", true, Fault::cut, 0, kBefore, kNever, 0, true},
        Outage{"cut_before_the_run_without_a_lease", false, Fault::cut, 0, kBefore, kNever, 1,
               false},
        Outage{"hang_before_the_run", true, Fault::hang, 0, kBefore, kNever, 0, true},
        Outage{"cut_at_the_survey", false, Fault::cut, 0, kSurvey, kNever, 0, true},
        Outage{"cut_while_programming", false, Fault::cut, 0, kProgramming, kNever, 0, true},
        Outage{"cut_while_programming_back_while_verifying", false, Fault::cut, 0, kProgramming,
               kVerifying, 0, true},
        Outage{"hang_while_programming", false, Fault::hang, 0, kProgramming, kNever, 0, true},
        Outage{"hang_while_programming_back_while_verifying", false, Fault::hang, 0, kProgramming,
               kVerifying, 0, false},
        Outage{"slower_than_the_time_out", true, Fault::slow, 2 * kServerTimeoutMs, kBefore, kNever,
               0, true},
        Outage{"slow_within_the_time_out", false, Fault::slow, 20, kBefore, kNever, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer to each commit of a run with a lease lost on the way (the
// station's own and its keeper's, counted in a first run with nothing
// broken): the server has committed, the station waits in vain (hang) or is
// reset (cut). The run ends, and the line holds once the way is back.
struct LostAnswers {
    const char* name;
    Fault fault;
    int first, last;  // the commits whose answer is lost, by number; last 0: to the end
};

void PrintTo(const LostAnswers& l, std::ostream* os) {
    *os << l.name;
}

class LeaseRunAnswerLost : public ::testing::TestWithParam<LostAnswers> {};

TEST_P(LeaseRunAnswerLost, EveryCommitsAnswerLostLeavesTheLineWhole) {
    SKIP_WITHOUT_PG_SERVER();
    const LostAnswers& lost = GetParam();
    int commits = 0;
    {
        ProxiedDatabase db;
        LeaseStation st(mixed_boards(4), db.url(), "s", kLease);
        add_pool(st.pc(), kPoolSize);
        db.proxy().watch("commit");
        const auto run = st.pc().line(st.program(), 60);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        commits = db.proxy().matches();
    }
    ASSERT_GT(commits, 2);
    const int last = lost.last > 0 ? lost.last : commits;
    for (int k = lost.first; k <= last; ++k) {
        SCOPED_TRACE("the answer to commit " + std::to_string(k) + " of about " +
                     std::to_string(commits) + " lost");
        ProxiedDatabase db;
        LeaseStation st(mixed_boards(4), db.url(), "s", kLease);
        add_pool(st.pc(), kPoolSize);
        db.proxy().watch("commit");
        db.proxy().fault_after(lost.fault == Fault::cut ? testsupport::FaultProxy::Mode::cut
                                                        : testsupport::FaultProxy::Mode::hang,
                               k);
        const auto run = st.pc().line(st.program(), 60);
        // Without a lease taken yet, the boards get no block (status 1).
        EXPECT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status << "\n"
                                                        << run.out << run.err;
        settle_and_check(db, {&st}, kPoolSize, false);
    }
}

// The commits after the station's registration (the first two): those of
// the lease, the blocks, the records and the keeper's rounds.
INSTANTIATE_TEST_SUITE_P(Commits, LeaseRunAnswerLost,
                         ::testing::Values(LostAnswers{"cut", Fault::cut, 3, 0},
                                           LostAnswers{"hang", Fault::hang, 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });
// The two commits of the station's registration (before the lease file is
// open): the run goes on from the lease file.
INSTANTIATE_TEST_SUITE_P(Registration, LeaseRunAnswerLost,
                         ::testing::Values(LostAnswers{"cut", Fault::cut, 1, 2},
                                           LostAnswers{"hang", Fault::hang, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The station killed while cut off, and started again before the way is
// back: the new run settles what the dead one left in the lease (or leaves
// the server's blocks for later) and programs the rest from the lease.
class LeaseRestart : public ::testing::TestWithParam<bool> {};

TEST_P(LeaseRestart, AStationKilledDuringTheOutageGoesOnFromItsLeaseWhenStartedAgain) {
    SKIP_WITHOUT_PG_SERVER();
    const bool always = GetParam();
    ProxiedDatabase db;
    LeaseStation st(mixed_boards(4, 1500, 150), db.url(), "s", kLease);
    add_pool(st.pc(), kPoolSize);
    std::vector<std::string> more;
    if (always) more.push_back("--lease-always");
    BackgroundRun run(st.pc(), st.program(more), "first");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for(event_is("phase", "programming", 20))) << run.text();
    db.proxy().cut();
    ASSERT_TRUE(run.wait_for(event_is("phase", "programming", 60))) << run.text();
    run.kill_now();
    const Finished first = run.wait();
    ASSERT_EQ(first.status, 128 + SIGKILL);

    // Still cut off.
    const auto again = st.pc().line(st.program(more), 60);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    for (size_t i = 0; i < st.pc().boards().size(); ++i) {
        const auto e = st.pc().eeprom(i);
        EXPECT_FALSE(std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0xFF; }))
            << st.pc().slot(i) << " left blank\n"
            << again.out;
    }
    settle_and_check(db, {&st}, kPoolSize);
}

INSTANTIATE_TEST_SUITE_P(Blocks, LeaseRestart, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "from_the_lease_always"
                                                           : "from_the_server_first");
                         });

// Two stations (two PCs, a cache each) lease from one pool at once and are
// cut off together (cut or hung) while programming; the pool leaves room for
// more besides.
class LeaseTwoStations : public ::testing::TestWithParam<Fault> {};

TEST_P(LeaseTwoStations, CutOffTogetherTheyNeverShareAnAddress) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    LeaseStation a(mixed_boards(4, 1500, 150), db.url(), "A", kLease);
    LeaseStation b(mixed_boards(4, 1500, 150), db.url(), "B", kLease);
    const std::uint64_t size = 64;
    add_pool(a.pc(), size);
    BackgroundRun run_a(a.pc(), a.program(), "run");
    BackgroundRun run_b(b.pc(), b.program({"--lease-always"}), "run");
    ASSERT_TRUE(run_a.started() && run_b.started());
    const auto programming = event_is("phase", "programming", 30);
    EXPECT_TRUE(run_a.wait_for(programming)) << run_a.text();
    EXPECT_TRUE(run_b.wait_for(programming)) << run_b.text();
    GetParam() == Fault::cut ? db.proxy().cut() : db.proxy().hang();
    const Finished ra = run_a.wait(std::chrono::seconds(60));
    const Finished rb = run_b.wait(std::chrono::seconds(60));
    EXPECT_EQ(ra.status, 0) << ra.out << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.out << rb.err;
    EXPECT_EQ(ok_boards(ra.out), 4) << ra.out;
    EXPECT_EQ(ok_boards(rb.out), 4) << rb.out;

    // Both leases are whole (nothing sent back yet) among the reserved
    // addresses, which also hold A's blocks from the server cut off in
    // flight; each lease under its station.
    const auto shown = a.pc().line({"--db", db.direct_url(), "pool", "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const auto pool = nlohmann::json::parse(shown.out, nullptr, false);
    ASSERT_FALSE(pool.is_discarded()) << shown.out;
    EXPECT_EQ(pool.value("leased", -1), 2 * kLease) << shown.out;
    EXPECT_GE(pool.value("reserved", -1), 2 * kLease) << shown.out;
    std::vector<std::string> names;
    for (const auto& l : pool.value("leases", nlohmann::json::array()))
        names.push_back(l.value("name", ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"})) << shown.out;

    settle_and_check(db, {&a, &b}, size);
}

INSTANTIATE_TEST_SUITE_P(Faults, LeaseTwoStations, ::testing::Values(Fault::cut, Fault::hang),
                         [](const auto& info) {
                             return std::string(info.param == Fault::cut ? "cut" : "hang");
                         });

// Runs `stuck` through a slow way until the server holds one of its
// transactions open with rows of the pool locked, then hangs the way there
// (the server keeps that session and its locks).
void hang_inside_a_locking_transaction(ProxiedDatabase& db, BackgroundRun& stuck_run) {
    db.proxy().slow(40);  // so that its transactions last long enough to be caught inside
    const std::string locking = "for update";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (db.sessions_inside_a_transaction(locking) < 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    db.proxy().hang();
    ASSERT_GE(db.sessions_inside_a_transaction(locking), 1) << "never caught inside a transaction\n"
                                                            << stuck_run.text();
}

// One station's way goes silent in the middle of a transaction: another
// station, on a way of its own, is not stopped by it; it programs on from
// the server or from its lease.
TEST(LeaseStuckNeighbour, AStationHungInsideATransactionDoesNotStopTheOther) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    auto way = db.another_way();
    LeaseStation stuck(mixed_boards(4), db.url(), "stuck", kLease);
    LeaseStation other(mixed_boards(4, 1500, 150), way.url, "other", kLease);
    add_pool(stuck.pc(), kPoolSize);
    const auto take = other.lease({"take", std::to_string(kLease)});
    ASSERT_EQ(take.status, 0) << take.out << take.err;
    BackgroundRun stuck_run(stuck.pc(), stuck.program(), "run");
    ASSERT_TRUE(stuck_run.started());
    hang_inside_a_locking_transaction(db, stuck_run);

    const auto t0 = Clock::now();
    const auto run = other.pc().line(other.program(), 60);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(ok_boards(run.out), 4) << run.out;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));

    db.proxy().restore();
    const Finished stuck_end = stuck_run.wait(std::chrono::seconds(60));
    EXPECT_NE(stuck_end.status, -1) << stuck_end.err;
    settle_and_check(db, {&stuck, &other}, kPoolSize, false);
}

// A station gone silent inside a transaction holds the pool's lock only
// until the server ends its session (a bounded session is ended when it
// keeps a transaction open without a word): a station without a lease gets
// its blocks again soon after.
TEST(LeaseStuckNeighbour, AStationWithoutALeaseGetsBlocksAgainSoonAfterANeighbourHung) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    auto way = db.another_way();
    LeaseStation stuck(mixed_boards(4), db.url(), "stuck", kLease);
    Station plain(mixed_boards(4), way.url);
    plain.set_env(kServerTimeoutVariable, std::to_string(kServerTimeoutMs));
    add_pool(plain, kPoolSize);
    BackgroundRun stuck_run(stuck.pc(), stuck.program(), "run");
    ASSERT_TRUE(stuck_run.started());
    hang_inside_a_locking_transaction(db, stuck_run);

    // A few of the server's time-outs later.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kServerTimeoutMs));
    const auto run = plain.line({"program", "master.raw", "--station", "plain"}, 30);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("programmed 4, failed 0"), std::string::npos) << run.out;

    db.proxy().restore();
    stuck_run.wait(std::chrono::seconds(60));
}

}  // namespace
}  // namespace linetest
