// What a station's lease leaves behind an outage: records held only in its
// cache until they are sent back, once each however often the sending is
// broken off; the lease commands without the server; and the lease of a
// station that never comes back, which only runs out and is reclaimed as
// spoiled, never as free.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/line/outage_fixture.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {
namespace {

using std::chrono::milliseconds;
using FaultProxyMode = testsupport::FaultProxy::Mode;

constexpr std::uint64_t kPoolSize = 256;
constexpr int kLease = 16;

// Takes the station's lease, cuts the way and programs its boards from the
// lease: their records are then in the cache alone.
void program_offline(ProxiedDatabase& db, LeaseStation& st, const std::string& out = "") {
    const auto take = st.lease({"take", std::to_string(kLease)});
    ASSERT_EQ(take.status, 0) << take.out << take.err;
    db.proxy().cut();
    const auto run = st.pc().line(st.program(), 60);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(ok_boards(run.out), static_cast<int>(st.pc().boards().size())) << run.out;
    if (!out.empty())
        testsupport::write_file(st.pc().dir() / out, {run.out.begin(), run.out.end()});
}

int ok_records(const ProxiedDatabase& db) {
    int n = 0;
    for (const auto& r : db.store()->boards()) n += r.result == "ok";
    return n;
}

// The lease commands while the server cannot be reached: `lease` shows the
// cache, sync and return fail with status 1 and lose nothing.
TEST(LeaseOffline, TheCommandsWithoutTheServerLoseNothing) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    LeaseStation st(mixed_boards(4), db.url(), "s", kLease);
    add_pool(st.pc(), kPoolSize);
    program_offline(db, st);
    EXPECT_EQ(ok_records(db), 0) << "records reached the server through a cut way";

    const auto shown = st.lease({"--json"});
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    const auto lease = nlohmann::json::parse(shown.out, nullptr, false);
    EXPECT_EQ(lease.value("reachable", true), false) << shown.out;
    EXPECT_EQ(lease.value("leased", -1), kLease) << shown.out;
    EXPECT_EQ(lease.value("used", -1), 8) << shown.out;  // 3 + 1 + 3 + 1
    EXPECT_EQ(lease.value("left", -1), kLease - 8) << shown.out;
    EXPECT_EQ(lease.value("unsent", -1), 4) << shown.out;
    const auto text = st.lease({});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_NE((text.out + text.err).find("reach"), std::string::npos)
        << "no word that the server could not be reached:\n"
        << text.out << text.err;
    for (const char* what : {"sync", "return"}) {
        const auto r = st.lease({what});
        EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
    }
    const auto pool = db.store()->pool_status();
    EXPECT_EQ(pool.reserved, static_cast<std::uint64_t>(kLease));
    EXPECT_EQ(pool.used, 0u);
    settle_and_check(db, {&st}, kPoolSize);
    EXPECT_EQ(ok_records(db), 4);
}

// The sending back broken off (the way slow, then cut) at a moment of it,
// answers of the server lost on the way included; sent again, every record
// is on the server once.
class LeaseSyncCut : public ::testing::TestWithParam<int> {};

TEST_P(LeaseSyncCut, RecordsSentAgainAfterABrokenSyncAreOnTheServerOnce) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    LeaseStation st(mixed_boards(6), db.url(), "s", kLease);
    add_pool(st.pc(), kPoolSize);
    program_offline(db, st);

    db.proxy().slow(60);
    BackgroundRun sync(st.pc(), {"lease", "sync", "--station", "s", "--cache", "lease.db"}, "sync");
    ASSERT_TRUE(sync.started());
    std::this_thread::sleep_for(milliseconds(GetParam()));
    db.proxy().cut();
    const Finished broken = sync.wait(std::chrono::seconds(30));
    ASSERT_NE(broken.status, -1) << broken.err;
    settle_and_check(db, {&st}, kPoolSize);
    EXPECT_EQ(ok_records(db), 6);
}

INSTANTIATE_TEST_SUITE_P(Moments, LeaseSyncCut, ::testing::Values(150, 400, 800),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// A station that programmed from its lease and never comes back: its lease is
// reclaimed only once it has run out, and what comes back is spoiled (its
// boards' addresses among it), so no other station gets one of them. While
// run out, the station itself gives no more blocks from it; its records, if
// they come after all, are taken.
TEST(LeaseReclaim, AGoneStationsLeaseRunsOutAndComesBackSpoiled) {
    SKIP_WITHOUT_PG_SERVER();
    ProxiedDatabase db;
    LeaseStation gone(mixed_boards(4), db.url(), "gone", kLease);
    add_pool(gone.pc(), kPoolSize);
    const auto set = gone.pc().line({"pool", "lease-time", "3s"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    const auto t0 = Clock::now();
    program_offline(db, gone, "offline.jsonl");
    std::set<talvoline::Mac> boards_addresses;
    for (const auto& e : json_events(testsupport::read_text(gone.pc().dir() / "offline.jsonl")))
        if (e.value("event", "") == "done" && e.value("result", "") == "ok")
            for (int k = 0; k < e.value("count", 0); ++k)
                boards_addresses.insert(*talvoline::parse_mac(e.value("mac", "")) +
                                        static_cast<talvoline::Mac>(k));
    ASSERT_EQ(boards_addresses.size(), 8u);
    db.proxy().restore();

    const auto early = gone.pc().line({"pool", "reclaim", "gone"});
    EXPECT_EQ(early.status, 1) << early.out << early.err;
    EXPECT_NE(early.err.find("until"), std::string::npos) << early.err;
    EXPECT_EQ(db.store()->pool_status().reserved, static_cast<std::uint64_t>(kLease));

    // Run out, and still cut off: the station programs nothing from it.
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(3500));
    db.proxy().cut();
    const auto before = gone.pc().eeprom(0);
    const auto late = gone.pc().line(gone.program({"--again"}), 60);
    EXPECT_EQ(late.status, 1) << late.out << late.err;
    EXPECT_EQ(ok_boards(late.out), 0) << late.out;
    EXPECT_EQ(gone.pc().eeprom(0), before);
    db.proxy().restore();

    // The database counts its lease time from its own record of the renewal,
    // in whole seconds: up to a second after the station's end of it.
    auto reclaim = gone.pc().line({"pool", "reclaim", "gone"});
    while (reclaim.status == 1 && Clock::now() < t0 + std::chrono::seconds(8)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reclaim = gone.pc().line({"pool", "reclaim", "gone"});
    }
    ASSERT_EQ(reclaim.status, 0) << reclaim.out << reclaim.err << "\n"
                                 << gone.pc().line({"pool", "--json"}).out << "\n"
                                 << late.out << late.err;
    auto pool = db.store()->pool_status();
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.spoiled, static_cast<std::uint64_t>(kLease));
    EXPECT_EQ(pool.free, kPoolSize - kLease);
    const std::set<talvoline::Mac> spoiled(pool.spoiled_addresses.begin(),
                                           pool.spoiled_addresses.end());
    for (auto mac : boards_addresses)
        EXPECT_TRUE(spoiled.count(mac)) << talvoline::format_mac(mac) << " not spoiled";

    // Another station gets none of them.
    LeaseStation other(mixed_boards(4), db.url(), "other", kLease);
    const auto run = other.pc().line(other.program(), 60);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto other_back = other.lease({"return"});
    EXPECT_EQ(other_back.status, 0) << other_back.out << other_back.err;
    expect_line_holds(db, {other.named()}, kPoolSize);
    for (const auto& r : db.store()->boards())
        for (int k = 0; r.result == "ok" && k < r.mac_count; ++k)
            EXPECT_FALSE(boards_addresses.count(*r.mac + static_cast<talvoline::Mac>(k)))
                << talvoline::format_mac(*r.mac + static_cast<talvoline::Mac>(k));

    // The gone station's records, should they come after all, are taken: its
    // boards' addresses become used, the rest of its lease stays spoiled.
    const auto late_sync = gone.lease({"sync"});
    EXPECT_EQ(late_sync.status, 0) << late_sync.out << late_sync.err;
    expect_line_holds(db, {gone.named(), other.named()}, kPoolSize);
    pool = db.store()->pool_status();
    EXPECT_EQ(pool.spoiled, static_cast<std::uint64_t>(kLease) - boards_addresses.size());
    EXPECT_EQ(pool.reserved, 0u);
}

// The answer to each commit of a lease command lost on the way (the server
// has committed, the station waits in vain or is reset): whatever the station
// then believes, a `lease return` with the way back leaves every board's
// record on the server once and every other address free again. The commits
// are counted in a first run with nothing broken.
struct LeaseCommand {
    const char* name;
    std::vector<std::string> words;  // of `lease`
    bool take_first;                 // the station holds a lease before
    bool records_first;              // ... and has programmed its boards from it offline
};

void PrintTo(const LeaseCommand& c, std::ostream* os) {
    *os << c.name;
}

class LeaseAnswerLost : public ::testing::TestWithParam<LeaseCommand> {};

TEST_P(LeaseAnswerLost, EveryCommitsAnswerLostLeavesNothingBehind) {
    SKIP_WITHOUT_PG_SERVER();
    const LeaseCommand& command = GetParam();
    // A fresh line and station; the commits of the command, counted.
    auto round = [&](ProxiedDatabase& db, LeaseStation& st, std::optional<FaultProxyMode> fault,
                     int k) {
        add_pool(st.pc(), kPoolSize);
        if (command.records_first) {
            program_offline(db, st);
            db.proxy().restore();
        } else if (command.take_first) {
            const auto take = st.lease({"take", std::to_string(kLease)});
            ASSERT_EQ(take.status, 0) << take.out << take.err;
        }
        db.proxy().watch("commit");
        if (fault) db.proxy().fault_after(*fault, k);
        const auto t0 = Clock::now();
        const auto r = st.lease(command.words);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
        if (!fault) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            return;
        }
        EXPECT_TRUE(db.proxy().fired());
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
        db.proxy().restore();
        const auto back = st.lease({"return"});
        EXPECT_EQ(back.status, 0) << back.out << back.err;
        const auto shown = st.lease({"--json"});
        const auto lease = nlohmann::json::parse(shown.out, nullptr, false);
        EXPECT_EQ(lease.value("left", -1), 0) << shown.out;
        EXPECT_EQ(lease.value("unsent", -1), 0) << shown.out;
        const auto pool = db.store()->pool_status();
        EXPECT_EQ(pool.reserved, 0u);
        EXPECT_EQ(pool.spoiled, 0u);
        expect_line_holds(db, {st.named()}, kPoolSize, command.records_first);
    };
    const auto boards = mixed_boards(command.records_first ? 4 : 1);
    int commits = 0;
    {
        ProxiedDatabase db;
        LeaseStation st(boards, db.url(), "s", kLease);
        round(db, st, std::nullopt, 0);
        commits = db.proxy().matches();
    }
    ASSERT_GT(commits, 0);
    for (int k = 1; k <= commits; ++k)
        for (auto fault : {FaultProxyMode::hang, FaultProxyMode::cut}) {
            SCOPED_TRACE("the answer to commit " + std::to_string(k) + " of " +
                         std::to_string(commits) + " lost by a " +
                         (fault == FaultProxyMode::hang ? "hang" : "cut"));
            ProxiedDatabase db;
            LeaseStation st(boards, db.url(), "s", kLease);
            round(db, st, fault, k);
        }
}

INSTANTIATE_TEST_SUITE_P(Commands, LeaseAnswerLost,
                         ::testing::Values(LeaseCommand{"sync", {"sync"}, true, true},
                                           LeaseCommand{"return", {"return"}, true, false},
                                           LeaseCommand{
                                               "return_with_records", {"return"}, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
// The answer to the commit that makes a station's first lease lost: the
// lease file learns of the lease at its next contact (the database knows it
// as the file's), and `lease return` gives it back.
INSTANTIATE_TEST_SUITE_P(FirstTake, LeaseAnswerLost,
                         ::testing::Values(LeaseCommand{"take", {"take", "16"}, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linetest
