// A station without a lease whose connection to the line's server breaks
// (through the fault proxy): cut before the run or at moments of it, the run
// ends with status 1, and once the way is back the next run settles what the
// broken one left and programs the rest, with no address given twice and none
// lost. A slow way only makes the run slower.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/line/outage_fixture.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {
namespace {

using talvoline::mac_argument;

constexpr std::uint64_t kPoolSize = 256;

void add_pool(const Station& st) {
    const auto r = st.line(
        {"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + kPoolSize - 1)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

struct CutAt {
    const char* name;
    const char* event;  // the cut comes with the first such event; empty: before the run
    const char* phase;
    int percent;
    int settled_used;  // blocks the next run finds on verified boards
};

void PrintTo(const CutAt& c, std::ostream* os) {
    *os << c.name;
}

class LineCutWithoutLease : public ::testing::TestWithParam<CutAt> {};

TEST_P(LineCutWithoutLease, TheRunEndsWithStatusOneAndTheNextRunSettlesEverything) {
    SKIP_WITHOUT_PG_SERVER();
    const CutAt& at = GetParam();
    ProxiedDatabase db;
    Station st(mixed_boards(4, 1500, 150), db.url(), true);
    add_pool(st);
    const int before = db.proxy().accepted();
    ASSERT_GT(before, 0) << "the pool was not added through the proxy";

    if (std::string(at.event).empty()) db.proxy().cut();
    BackgroundRun run(st, {"program", "master.raw", "--json", "--station", "s"}, "cut");
    ASSERT_TRUE(run.started());
    if (!std::string(at.event).empty()) {
        ASSERT_TRUE(run.wait_for(event_is(at.event, at.phase, at.percent))) << run.text();
        db.proxy().cut();
    }
    const Finished cut = run.wait();
    EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
    if (std::string(at.event).empty()) {
        // Nothing was touched: the run could not open its database.
        for (size_t i = 0; i < st.boards().size(); ++i) {
            const auto e = st.eeprom(i);
            EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0xFF; }))
                << st.slot(i);
        }
        EXPECT_EQ(db.store()->pool_status().reserved, 0u);
    } else {
        EXPECT_NE(cut.err.find("settles the blocks it left reserved"), std::string::npos)
            << cut.err;
        EXPECT_GT(db.proxy().reset(), 0);
    }

    db.proxy().restore();
    const auto next = st.line({"program", "master.raw", "--json", "--station", "s"});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    expect_line_holds(db, {{&st, "s"}}, kPoolSize);
    int used = 0;
    for (const auto& e : json_events(next.out))
        if (e["event"] == "resolved" && e["state"] == "used") ++used;
    EXPECT_EQ(used, at.settled_used) << next.out;
    // Nothing lost: the boards that verified keep their blocks.
    const auto pool = db.store()->pool_status();
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.spoiled, 0u);
}

INSTANTIATE_TEST_SUITE_P(Moments, LineCutWithoutLease,
                         ::testing::Values(CutAt{"before_the_run", "", "", -1, 0},
                                           CutAt{"at_the_survey", "board", "", -1, 0},
                                           CutAt{"programming", "phase", "programming", 30, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A way that goes silent (no reset) while the boards are programmed: without
// a lease the station still ends, with status 1, a time-out after its next
// call to the server, and the next run (the way back) settles everything.
TEST(LineHangWithoutLease, TheRunEndsAfterTheTimeOutAndTheNextRunSettlesEverything) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    Station st(mixed_boards(4, 1500, 150), db.url(), true);
    st.set_env(kServerTimeoutVariable, std::to_string(kServerTimeoutMs));
    add_pool(st);
    BackgroundRun run(st, {"program", "master.raw", "--json", "--station", "s"}, "hung");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for(event_is("phase", "programming", 30))) << run.text();
    db.proxy().hang();
    const auto t0 = Clock::now();
    const Finished hung = run.wait(std::chrono::seconds(30));
    EXPECT_EQ(hung.status, 1) << hung.out << hung.err;
    // The boards' own time plus a few time-outs, not the minutes of the system's.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10)) << hung.err;

    db.proxy().restore();
    const auto next = st.line({"program", "master.raw", "--json", "--station", "s"});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    expect_line_holds(db, {{&st, "s"}}, kPoolSize);
    EXPECT_EQ(db.store()->pool_status().reserved, 0u);
}

// Every chunk late both ways: the run takes longer and nothing else changes.
TEST(LineSlowServer, AStationOnASlowWayProgramsEveryBoard) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    Station st(mixed_boards(4), db.url());
    add_pool(st);
    db.proxy().slow(15);
    const auto run = st.line({"program", "master.raw", "--station", "s"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("programmed 4, failed 0, skipped 0, left 0"), std::string::npos)
        << run.out;
    expect_line_holds(db, {{&st, "s"}}, kPoolSize);
    EXPECT_EQ(db.store()->pool_status().reserved, 0u);
}

}  // namespace
}  // namespace linetest
