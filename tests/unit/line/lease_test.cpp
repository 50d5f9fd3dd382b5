// Leases on both backends: the database's side (take, renew, return,
// reclaim, records sent back) and the station's cache file, and the steps
// of line/lease.h between them, repeated or cut where a run can be cut.
#include <gtest/gtest.h>

#include <set>

#include "line/lease.h"
#include "line/store/lease_cache.h"
#include "line/store/store.h"
#include "tests/support/machine_builder.h"
#include "tests/unit/line/line_test_db.h"

namespace talvoline {
namespace {

using testsupport::TempDir;

constexpr Mac kBase = 0x025f3c000000ULL;

class LeaseTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql") {
            if (!linetest::pg_server())
                GTEST_SKIP() << linetest::kPgUrlVariable << " is not set: no PostgreSQL server";
            db_ = linetest::pg_url(linetest::create_pg_database());
        } else {
            db_ = (dir_.path() / "line.db").string();
        }
    }

    std::unique_ptr<Store> station(const std::string& name, const std::string& machine = "pc1") {
        auto store = Store::open(db_);
        store->register_station(name, machine);
        return store;
    }

    std::unique_ptr<LeaseCache> cache(const std::string& name = "lease.db") {
        return LeaseCache::open((dir_.path() / name).string());
    }

    // The pool's counts add up to the size of its ranges.
    static void expect_counts_add_up(Store& store, std::uint64_t size) {
        const PoolStatus s = store.pool_status();
        EXPECT_EQ(s.free + s.reserved + s.used + s.spoiled, size)
            << "free " << s.free << " reserved " << s.reserved << " used " << s.used << " spoiled "
            << s.spoiled;
        EXPECT_EQ(s.free, store.free_count());
    }

    static BoardRecord board(const std::string& slot) {
        BoardRecord b;
        b.slot = slot;
        b.chip = "Talvo2";
        b.ports = 2;
        b.image_sha256 = "ab";
        b.started = now_utc();
        return b;
    }

    TempDir dir_;
    std::string db_;
};

TEST_P(LeaseTest, LeasedAddressesLeaveTheFreeSpaceAndAreNeverReservedByAnother) {
    auto s1 = station("s1");
    // Three ranges; the lease takes the lowest free addresses across them.
    s1->add_range(kBase, kBase + 3);
    s1->add_range(kBase + 0x10, kBase + 0x17);
    s1->add_range(kBase + 0x20, kBase + 0x2f);
    auto c = cache();
    check_cache_owner(*s1, *c);
    EXPECT_EQ(take_lease(*s1, *c, 10), 10u);
    PoolStatus p = s1->pool_status();
    EXPECT_EQ(p.reserved, 10u);
    EXPECT_EQ(p.leased, 10u);
    ASSERT_EQ(p.leases.size(), 1u);
    EXPECT_EQ(p.leases[0].station, "s1");
    EXPECT_EQ(p.leases[0].left, 10u);
    expect_counts_add_up(*s1, 28);

    // Another station's blocks come from what the lease left free.
    auto s2 = station("s2", "pc2");
    std::set<Mac> given;
    while (auto b = s2->reserve("01:00.0", 1)) given.insert(b->first);
    EXPECT_EQ(given.size(), 18u);
    for (Mac m = kBase; m <= kBase + 3; ++m) EXPECT_FALSE(given.count(m));
    for (Mac m = kBase + 0x10; m <= kBase + 0x15; ++m) EXPECT_FALSE(given.count(m));
    // ... and the station gives its own from the cache, never the same.
    std::set<Mac> leased;
    while (auto b = c->give("02:00.0", 1)) leased.insert(b->first);
    EXPECT_EQ(leased.size(), 10u);
    for (Mac m : leased) EXPECT_FALSE(given.count(m));

    // A second take adds to the lease; the pool has nothing more to give.
    EXPECT_EQ(take_lease(*s1, *c, 5), 0u);
    EXPECT_EQ(s1->leases().size(), 1u);
    expect_counts_add_up(*s1, 28);
}

TEST_P(LeaseTest, BlocksFromTheLeaseKeepToOneRangeAndTheToolsCounter) {
    auto s1 = station("s1");
    s1->add_range(0x025f3cfffffeULL, 0x025f3cffffffULL);
    s1->add_range(0x025f3d000000ULL, 0x025f3d000003ULL);
    auto c = cache();
    check_cache_owner(*s1, *c);
    take_lease(*s1, *c, 6);
    auto three = c->give("01:00.0", 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->first, 0x025f3d000000ULL);
    EXPECT_FALSE(c->give("02:00.0", 3));
    auto one = c->give("02:00.0", 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->first, 0x025f3cfffffeULL);
}

TEST_P(LeaseTest, ARecordSentTwiceIsOnRecordOnceAndItsAddressesBecomeUsed) {
    auto s1 = station("s1");
    s1->add_range(kBase, kBase + 99);
    auto c = cache();
    check_cache_owner(*s1, *c);
    take_lease(*s1, *c, 20);
    auto ok = c->give("01:00.0", 3);
    auto bad = c->give("02:00.0", 3);
    auto untouched = c->give("03:00.0", 1);
    ASSERT_TRUE(ok && bad && untouched);
    c->finish_block(*ok, "used", board("01:00.0"));
    BoardRecord failed = board("02:00.0");
    failed.error = "ERROR 021";
    c->finish_block(*bad, "spoiled", failed);
    c->finish_block(*untouched, "released", board("03:00.0"));
    EXPECT_EQ(c->state().left, 20u - 6u);  // the released address is back in the lease
    EXPECT_EQ(c->state().unsent, 3u);

    // Sent, then sent again as a run cut before mark_sent() would: each once.
    const auto records = c->unsent(100);
    s1->send_records(records);
    auto again = station("s1");
    again->send_records(records);
    EXPECT_EQ(sync_records(*again, *c), 3u);
    EXPECT_EQ(sync_records(*again, *c), 0u);
    const auto log = s1->boards();
    ASSERT_EQ(log.size(), 3u);
    int oks = 0;
    for (const auto& r : log) {
        if (r.result != "ok") continue;
        ++oks;
        EXPECT_EQ(r.mac, ok->first);
        EXPECT_EQ(r.mac_count, 3);
    }
    EXPECT_EQ(oks, 1);
    const PoolStatus p = s1->pool_status();
    EXPECT_EQ(p.used, 3u);
    EXPECT_EQ(p.spoiled, 3u);
    EXPECT_EQ(p.leased, 14u);
    expect_counts_add_up(*s1, 100);
}

TEST_P(LeaseTest, AReturnCutAnywhereFreesTheUnusedAddressesOnce) {
    auto s1 = station("s1");
    s1->add_range(kBase, kBase + 49);
    auto c = cache();
    check_cache_owner(*s1, *c);
    take_lease(*s1, *c, 30);
    auto b = c->give("01:00.0", 3);
    c->finish_block(*b, "used", board("01:00.0"));
    // The first try is cut after the database freed the spans and before the
    // cache dropped them: the second frees nothing more.
    sync_records(*s1, *c);
    const auto spans = c->start_return();
    EXPECT_EQ(s1->return_lease(c->state().lease_id, spans), 27u);
    EXPECT_EQ(return_lease(*s1, *c), 0u);
    EXPECT_EQ(c->state().left + c->state().returning, 0u);
    const PoolStatus p = s1->pool_status();
    EXPECT_EQ(p.reserved, 0u);
    EXPECT_EQ(p.used, 3u);
    EXPECT_EQ(p.free, 47u);
    expect_counts_add_up(*s1, 50);
    // The freed addresses are whole again: one block of 47 can be leased.
    auto c2 = cache("other.db");
    auto s2 = station("s2", "pc2");
    check_cache_owner(*s2, *c2);
    EXPECT_EQ(take_lease(*s2, *c2, 100), 47u);
}

TEST_P(LeaseTest, ReclaimWaitsForTheLeaseToRunOutAndSpoilsWhatItTakes) {
    auto s1 = station("s1");
    s1->add_range(kBase, kBase + 19);
    s1->set_lease_seconds(1);
    auto c = cache();
    check_cache_owner(*s1, *c);
    take_lease(*s1, *c, 10);
    EXPECT_THROW(s1->reclaim_leases("s1"), LeaseRefused);
    EXPECT_THROW(s1->reclaim_leases("nobody"), LeaseRefused);
    // A block given before the station went away, its record not sent yet.
    auto b = c->give("01:00.0", 1);
    c->finish_block(*b, "used", board("01:00.0"));
    sleep(3);
    EXPECT_FALSE(c->usable(wall_seconds()));
    auto admin = Store::open(db_);
    EXPECT_EQ(admin->reclaim_leases("s1"), 10u);
    PoolStatus p = admin->pool_status();
    EXPECT_EQ(p.spoiled, 10u);
    EXPECT_EQ(p.reserved, 0u);
    EXPECT_EQ(p.free, 10u);
    expect_counts_add_up(*admin, 20);

    // The station comes back: its record is still taken, its address used;
    // the rest stays spoiled and the lease gives nothing more.
    auto back = station("s1");
    EXPECT_THROW(return_lease(*back, *c), LeaseRefused);  // its sync went through
    EXPECT_EQ(c->state().unsent, 0u);
    EXPECT_FALSE(renew_lease(*back, *c));
    EXPECT_FALSE(c->give("02:00.0", 1));
    p = back->pool_status();
    EXPECT_EQ(p.used, 1u);
    EXPECT_EQ(p.spoiled, 9u);
    EXPECT_EQ(p.free, 10u);
    expect_counts_add_up(*back, 20);
    // A new take starts a new lease from the free addresses only.
    EXPECT_EQ(take_lease(*back, *c, 5), 5u);
    EXPECT_TRUE(c->usable(wall_seconds()));
}

TEST_P(LeaseTest, ARenewalGivesTheCacheTheAddressesOfATakeWhoseAnswerWasLost) {
    auto s1 = station("s1");
    s1->add_range(kBase, kBase + 99);
    auto c = cache();
    check_cache_owner(*s1, *c);
    take_lease(*s1, *c, 5);
    auto b = c->give("01:00.0", 3);  // given, record not written: not to be given again
    // The database took 10 more, the answer never reached the cache.
    LeaseInfo lease;
    s1->take_lease(10, lease);
    EXPECT_EQ(c->state().left, 2u);
    ASSERT_TRUE(renew_lease(*s1, *c));
    EXPECT_EQ(c->state().left, 12u);
    std::set<Mac> all{b->first, b->first + 1, b->first + 2};
    while (auto more = c->give("02:00.0", 1)) EXPECT_TRUE(all.insert(more->first).second);
    EXPECT_EQ(all.size(), 15u);
}

TEST_P(LeaseTest, ARenewalReadBeforeAReturnBringsNothingBackIntoTheCache) {
    auto s1 = station("s1");
    s1->add_range(kBase, kBase + 99);
    auto c = cache();
    check_cache_owner(*s1, *c);
    take_lease(*s1, *c, 10);
    // Another process of the station (`lease` beside a run) renews: it reads
    // what the database holds, then the return frees it all meanwhile.
    auto viewer = LeaseCache::open((dir_.path() / "lease.db").string(), false);
    const CacheState before = viewer->state();
    std::vector<LeaseSpan> held;
    ASSERT_TRUE(s1->renew_lease(before.lease_id, &held));
    EXPECT_EQ(return_lease(*s1, *c), 10u);
    viewer->renewed(before.lease_id, 100, wall_seconds(), held, before.returns);
    EXPECT_EQ(c->state().left, 0u);
    EXPECT_FALSE(c->give("01:00.0", 1));
    EXPECT_EQ(s1->pool_status().free, 100u);
}

TEST_P(LeaseTest, ARecordOfADatabaseBlockSettlesItOnceWhoeverComesFirst) {
    auto s1 = station("s1");
    s1->add_range(kBase, kBase + 9);
    auto block = s1->reserve("01:00.0", 3);
    auto released = s1->reserve("02:00.0", 1);
    ASSERT_TRUE(block && released);
    auto c = cache();
    check_cache_owner(*s1, *c);
    SentRecord used{
        "", SentRecord::Source::database, block->id, block->first, 3, "used", board("01:00.0")};
    used.record.result = "ok";
    c->add_record(used);
    SentRecord back{"",
                    SentRecord::Source::database,
                    released->id,
                    released->first,
                    1,
                    "released",
                    board("02:00.0")};
    back.record.result = "failed";
    c->add_record(back);
    s1.reset();  // the station's run died: its blocks are a dead run's

    // The next run on the PC settled the used block first (read back).
    auto next = station("s1");
    auto dead = next->dead_reservations();
    ASSERT_EQ(dead.size(), 2u);
    for (const auto& d : dead) {
        if (d.first == block->first) {
            ASSERT_TRUE(next->resolve_used(d, board("01:00.0")));
        }
    }
    EXPECT_EQ(sync_records(*next, *c), 2u);
    int oks = 0;
    for (const auto& r : next->boards()) oks += r.result == "ok" ? 1 : 0;
    EXPECT_EQ(oks, 1);
    const PoolStatus p = next->pool_status();
    EXPECT_EQ(p.used, 3u);
    EXPECT_EQ(p.reserved, 0u);
    EXPECT_EQ(p.free, 7u);
}

// A second lease file of the same station (another folder, a file lost and
// made anew) cannot know which addresses the first gave to boards: it may
// neither add to the lease nor renew it, so it never gives them again.
TEST_P(LeaseTest, AnotherLeaseFileOfTheStationIsRefusedTheLease) {
    auto s1 = station("s1");
    s1->add_range(kBase, kBase + 99);
    auto first = cache("first.db");
    check_cache_owner(*s1, *first);
    take_lease(*s1, *first, 10);
    auto given = first->give("01:00.0", 3);  // a board got these; no record yet
    ASSERT_TRUE(given);

    auto second = cache("second.db");
    check_cache_owner(*s1, *second);
    EXPECT_THROW(take_lease(*s1, *second, 5), LeaseHeld);
    EXPECT_FALSE(second->give("02:00.0", 1));
    // Its renewal of the first file's lease (the id copied) is refused too.
    LeaseInfo lease;
    std::vector<LeaseSpan> held;
    EXPECT_THROW(s1->renew_lease(first->state().lease_id, &held, second->holder()), LeaseHeld);
    EXPECT_FALSE(second->give("02:00.0", 1));
    EXPECT_EQ(s1->pool_status().leased, 10u);

    // The first file goes on as before.
    ASSERT_TRUE(renew_lease(*s1, *first));
    EXPECT_EQ(take_lease(*s1, *first, 5), 5u);
    EXPECT_EQ(first->state().left, 12u);
}

INSTANTIATE_TEST_SUITE_P(Backends, LeaseTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// The cache alone: its owner, its lock, and when its lease may be used.
TEST(LeaseCacheTest, OneProcessAtATimeOneOwnerAndALeaseThatRunsOut) {
    TempDir dir;
    const std::string path = (dir.path() / "c.db").string();
    auto c = LeaseCache::open(path);
    EXPECT_THROW(LeaseCache::open(path), StoreError);
    EXPECT_NO_THROW(LeaseCache::open(path, false));  // a child of the holder
    c->check_owner("line-1", "line.db", "s1", "pc1");
    EXPECT_NO_THROW(c->check_owner("line-1", "elsewhere/line.db", "s1", "pc1"));
    EXPECT_THROW(c->check_owner("line-2", "other.db", "s1", "pc1"), StoreError);
    EXPECT_THROW(c->check_owner("line-1", "line.db", "s2", "pc1"), StoreError);
    EXPECT_THROW(c->check_owner("line-1", "line.db", "s1", "pc2"), StoreError);

    EXPECT_FALSE(c->usable(1000));  // nothing taken
    c->add_spans(7, 100, 1000, {{1, kBase, kBase + 9}}, {{1, kBase, kBase + 9}});
    struct Case {
        std::int64_t now;
        bool usable;
    };
    for (const Case& k : {Case{1000, true}, Case{1099, true}, Case{1100, false},
                          Case{999, false}})  // a clock that went back
        EXPECT_EQ(c->usable(k.now), k.usable) << k.now;
    c.reset();
    EXPECT_NO_THROW(LeaseCache::open(path));  // the lock went with its holder
}

}  // namespace
}  // namespace talvoline
