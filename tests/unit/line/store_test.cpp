// The store on both backends: the pool rules, the life of a block, dead
// stations, many processes reserving at once, and the schema version.
#include "line/store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "line/store/migrations.h"
#include "line/store/pg_module.h"
#include "tests/support/machine_builder.h"
#include "tests/unit/line/line_test_db.h"

namespace talvoline {
namespace {

using testsupport::TempDir;

constexpr Mac kBase = 0x025f3c000000ULL;

BoardRecord board(const std::string& slot, const std::string& chip, int ports = 1,
                  const std::string& error = "") {
    BoardRecord b;
    b.slot = slot;
    b.chip = chip;
    b.ports = ports;
    b.error = error;
    return b;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql") {
            if (!linetest::pg_server())
                GTEST_SKIP() << linetest::kPgUrlVariable
                             << " is not set: no PostgreSQL server for this test "
                                "(scripts/test.sh starts one)";
            db_ = linetest::pg_url(linetest::create_pg_database());
        } else {
            db_ = (dir_.path() / "line.db").string();
        }
    }

    std::unique_ptr<Store> open() { return Store::open(db_); }

    // `slot` claimed by a station of pc-1 that is killed at once; what its
    // claim gave ("0\n": claimed).
    std::string claimed_by_a_station_that_dies(const std::string& slot);

    std::unique_ptr<Store> station(const std::string& name) {
        auto store = open();
        store->register_station(name);
        return store;
    }

    TempDir dir_;
    std::string db_;
};

// Runs `body` in `n` child processes, each with a pipe to write to, and
// returns what each wrote. A child that throws writes "error: ..." instead.
// `body` ends the child itself if it must die (e.g. by SIGKILL).
std::vector<std::string> in_children(int n, const std::function<void(int, FILE*)>& body) {
    std::vector<std::pair<pid_t, int>> kids;
    for (int i = 0; i < n; ++i) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            FILE* out = fdopen(fds[1], "w");
            setvbuf(out, nullptr, _IONBF, 0);
            int status = 0;
            try {
                body(i, out);
            } catch (const std::exception& e) {
                std::fprintf(out, "error: %s\n", e.what());
                status = 1;
            }
            std::fflush(out);
            _exit(status);
        }
        close(fds[1]);
        kids.emplace_back(pid, fds[0]);
    }
    std::vector<std::string> outputs;
    for (auto& [pid, fd] : kids) {
        std::string text;
        char buf[4096];
        for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(got));
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        outputs.push_back(text);
    }
    return outputs;
}

TEST_P(StoreTest, RangesAreRefusedWhenReversedMulticastOrOverlapping) {
    auto store = open();
    store->add_range(kBase + 0x100, kBase + 0x1ff);
    struct Case {
        const char* what;
        Mac first, last;
        bool accepted;
    };
    const Case cases[] = {
        {"reversed", kBase + 0x20, kBase + 0x10, false},
        {"multicast first address", 0x035f3c000000ULL, 0x035f3c0000ffULL, false},
        {"multicast inside (first byte 02 to 04)", 0x02ffffffff00ULL, 0x040000000010ULL, false},
        {"overlapping the start", kBase + 0x0f0, kBase + 0x100, false},
        {"overlapping the end", kBase + 0x1ff, kBase + 0x2ff, false},
        {"inside", kBase + 0x180, kBase + 0x181, false},
        {"covering", kBase, kBase + 0x300, false},
        {"adjacent below", kBase + 0x0f0, kBase + 0x0ff, true},
        {"adjacent above", kBase + 0x200, kBase + 0x2ff, true},
        {"single address", kBase + 0x400, kBase + 0x400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            EXPECT_NO_THROW(store->add_range(c.first, c.last));
        } else {
            EXPECT_THROW(store->add_range(c.first, c.last), RangeRefused);
        }
    }
    auto status = store->pool_status();
    ASSERT_EQ(status.ranges.size(), 4u);
    EXPECT_EQ(status.ranges.front().first, kBase + 0x0f0);
    EXPECT_EQ(status.free, 0x10u + 0x100 + 0x100 + 1);
}

TEST_P(StoreTest, BlocksAreTheLowestConsecutiveAddressesInsideOneRange) {
    auto store = station("s1");
    // Two ranges side by side: a block of three never spans them.
    store->add_range(kBase, kBase + 1);
    store->add_range(kBase + 2, kBase + 9);
    std::vector<std::pair<int, std::optional<Mac>>> steps = {
        {3, kBase + 2}, {3, kBase + 5}, {3, std::nullopt}, {1, kBase},
        {1, kBase + 1}, {1, kBase + 8}, {1, kBase + 9},    {1, std::nullopt},
    };
    for (auto [count, expected] : steps) {
        auto got = store->reserve("01:00.0", count);
        ASSERT_EQ(got.has_value(), expected.has_value()) << "block of " << count;
        if (got) {
            EXPECT_EQ(got->first, *expected);
            EXPECT_EQ(got->count, count);
        }
    }
    auto status = store->pool_status();
    EXPECT_EQ(status.free, 0u);
    EXPECT_EQ(status.reserved, 10u);
}

TEST_P(StoreTest, ABatchOfBlocksIsPlacedAsOneAfterTheOtherInOneTransaction) {
    auto store = station("s1");
    store->add_range(kBase, kBase + 1);
    store->add_range(kBase + 2, kBase + 9);
    const std::vector<std::pair<int, std::optional<Mac>>> steps = {
        {3, kBase + 2}, {3, kBase + 5}, {3, std::nullopt}, {1, kBase},
        {1, kBase + 1}, {1, kBase + 8}, {1, kBase + 9},    {1, std::nullopt},
    };
    std::vector<std::pair<std::string, int>> wanted;
    for (size_t i = 0; i < steps.size(); ++i)
        wanted.emplace_back("0" + std::to_string(i) + ":00.0", steps[i].first);
    auto got = store->reserve_blocks(wanted);
    ASSERT_EQ(got.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        ASSERT_EQ(got[i].has_value(), steps[i].second.has_value()) << "block " << i;
        if (!got[i]) continue;
        EXPECT_EQ(got[i]->first, *steps[i].second) << "block " << i;
        EXPECT_EQ(got[i]->slot, wanted[i].first);
    }
    EXPECT_EQ(store->pool_status().reserved, 10u);
    // A bad count refuses the whole batch: nothing reserved.
    auto other = station("s2");
    other->add_range(kBase + 0x100, kBase + 0x1FF);
    EXPECT_THROW(other->reserve_blocks({{"01:00.0", 1}, {"02:00.0", 0}}), StoreError);
    EXPECT_EQ(other->pool_status().reserved, 10u);
}

TEST_P(StoreTest, BlocksNeverCrossTheToolsCounterBoundary) {
    auto store = station("s1");
    // The tool increments only the last three bytes: from ..:ff:ff:fe a
    // two-port board's third address would fail, so the block of three moves
    // to the next counter, and the two addresses left go to one-port boards.
    store->add_range(0x025f3cfffffeULL, 0x025f3d000003ULL);
    auto three = store->reserve("01:00.0", 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->first, 0x025f3d000000ULL);
    auto one = store->reserve("02:00.0", 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->first, 0x025f3cfffffeULL);
    EXPECT_FALSE(store->reserve("03:00.0", 3));  // ..ff:ff:ff and ..00:00:03: no three in a row
    EXPECT_EQ(store->reserve("03:00.0", 1)->first, 0x025f3cffffffULL);

    // The same steps as one batch, which shares out the gaps in memory: the
    // addresses skipped before the block of three stay free for the others,
    // after the one address the steps above left (the pool's lowest).
    auto other = station("s2");
    other->add_range(0x025f3efffffeULL, 0x025f3f000003ULL);
    auto batch = other->reserve_blocks({{"01:00.0", 3},
                                        {"02:00.0", 1},
                                        {"03:00.0", 3},
                                        {"04:00.0", 1},
                                        {"05:00.0", 1},
                                        {"06:00.0", 1}});
    const std::vector<std::optional<Mac>> expected = {0x025f3f000000ULL, 0x025f3d000003ULL,
                                                      std::nullopt,      0x025f3efffffeULL,
                                                      0x025f3effffffULL, 0x025f3f000003ULL};
    ASSERT_EQ(batch.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(batch[i].has_value(), expected[i].has_value()) << "block " << i;
        if (batch[i]) {
            EXPECT_EQ(batch[i]->first, *expected[i]) << "block " << i;
        }
    }
    EXPECT_EQ(other->pool_status().free, 0u);
}

// A station's registration and end are committed without waiting for the
// disk; every other commit after them still waits (synchronous=FULL, 2).
TEST(SqliteFlush, ALazyTransactionLeavesTheConnectionDurable) {
    TempDir dir;
    auto db = open_sqlite((dir.path() / "line.db").string());
    auto level = [&] { return db->query("PRAGMA synchronous", {}).at(0).at(0).value_or(""); };
    EXPECT_EQ(level(), "2");
    db->exec_script("CREATE TABLE t (x INTEGER)");
    for (bool commit : {true, false}) {
        WriteTransaction tx(*db, WriteTransaction::Flush::lazily);
        db->query("INSERT INTO t (x) VALUES (1)", {});
        if (commit) tx.commit();
    }
    EXPECT_EQ(level(), "2");
    EXPECT_EQ(db->query("SELECT COUNT(*) FROM t", {}).at(0).at(0).value_or(""), "1");
}

TEST_P(StoreTest, ReleasedAddressesReturnButUsedAndSpoiledNever) {
    auto store = station("s1");
    store->add_range(kBase, kBase + 8);
    auto a = store->reserve("01:00.0", 3).value();
    store->release(a, board("01:00.0", "Talvo2", 2, "sizing failed"));
    auto again = store->reserve("01:00.0", 3).value();
    EXPECT_EQ(again.first, a.first);

    BoardRecord programmed = board("01:00.0", "Talvo2", 2);
    programmed.old_mac = "00:00:00:00:00:00";
    programmed.serial = "ABC1000000";
    programmed.image_sha256 = "ab12";
    programmed.started = "2026-01-01T00:00:00Z";
    store->mark_used(again, programmed);
    auto b = store->reserve("02:00.0", 1).value();
    EXPECT_EQ(b.first, kBase + 3);
    store->spoil(b, board("02:00.0", "TalvoLT", 1, "verify failed"));
    EXPECT_EQ(store->reserve("03:00.0", 1)->first, kBase + 4);

    auto status = store->pool_status();
    EXPECT_EQ(status.used, 3u);
    EXPECT_EQ(status.spoiled, 1u);
    EXPECT_EQ(status.reserved, 1u);
    EXPECT_EQ(status.free, 4u);
    EXPECT_EQ(status.spoiled_addresses, std::vector<Mac>{kBase + 3});
    EXPECT_EQ(store->free_count(), 4u);  // the station's one-query count agrees
    ASSERT_EQ(store->ranges().size(), status.ranges.size());

    auto log = store->boards();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].result, "failed");
    EXPECT_FALSE(log[0].mac);  // released: the board never had the block
    EXPECT_EQ(log[1].result, "ok");
    EXPECT_EQ(log[1].mac, kBase);
    EXPECT_EQ(log[1].mac_count, 3);
    EXPECT_EQ(log[1].station, "s1");
    EXPECT_EQ(log[1].serial, "ABC1000000");
    EXPECT_EQ(log[2].result, "failed");
    EXPECT_EQ(log[2].mac, kBase + 3);
    EXPECT_EQ(log[2].error, "verify failed");

    auto found = store->ok_board_with_mac(kBase);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->slot, "01:00.0");
    EXPECT_FALSE(store->ok_board_with_mac(kBase + 3));  // spoiled, not programmed
}

TEST_P(StoreTest, ABlockSettledOnceCannotBeSettledAgainNorLogged) {
    auto store = station("s1");
    store->add_range(kBase, kBase + 8);
    auto a = store->reserve("01:00.0", 3).value();
    store->mark_used(a, board("01:00.0", "Talvo2", 2));
    EXPECT_THROW(store->mark_used(a, board("01:00.0", "Talvo2")), StoreError);
    EXPECT_THROW(store->release(a), StoreError);
    EXPECT_THROW(store->spoil(a, board("01:00.0", "Talvo2")), StoreError);
    EXPECT_EQ(store->boards().size(), 1u);  // no record outside the block's transaction
    EXPECT_EQ(store->pool_status().used, 3u);
}

TEST_P(StoreTest, ADeadStationsReservationsAreFoundAndSettledOnce) {
    {
        auto setup = open();
        setup->add_range(kBase, kBase + 99);
    }
    // One station is killed while it holds two blocks; another stays alive
    // holding one, until the parent has looked.
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t alive = fork();
    if (alive == 0) {
        close(hold[1]);
        auto s = Store::open(db_);
        s->register_station("alive");
        s->reserve("09:00.0", 1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(hold[0]);
    auto killed = in_children(1, [&](int, FILE* out) {
        auto s = Store::open(db_);
        s->register_station("killed");
        auto a = s->reserve("01:00.0", 3).value();
        auto b = s->reserve("02:00.0", 1).value();
        std::fprintf(out, "%llu %llu\n", static_cast<unsigned long long>(a.first),
                     static_cast<unsigned long long>(b.first));
        kill(getpid(), SIGKILL);
    });
    // Wait until the live station has reserved (its block follows the others).
    auto next = station("next");
    for (int i = 0; i < 500 && next->pool_status().reserved < 5; ++i) usleep(10000);
    ASSERT_EQ(next->pool_status().reserved, 5u);
    auto own = next->reserve("05:00.0", 1).value();

    auto dead = next->dead_reservations();
    ASSERT_EQ(dead.size(), 2u) << killed[0];
    EXPECT_EQ(dead[0].station, "killed");
    EXPECT_EQ(dead[0].slot, "01:00.0");
    EXPECT_EQ(dead[0].count, 3);
    EXPECT_EQ(dead[1].slot, "02:00.0");
    for (const auto& d : dead) EXPECT_NE(d.id, own.id);

    EXPECT_TRUE(next->resolve_used(dead[0], board("", "Talvo2", 2)));
    EXPECT_TRUE(next->resolve_spoiled(dead[1]));
    EXPECT_FALSE(next->resolve_spoiled(dead[0]));  // settled already
    EXPECT_TRUE(next->dead_reservations().empty());

    auto log = next->boards();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].station, "killed");
    EXPECT_EQ(log[0].slot, "01:00.0");
    EXPECT_EQ(log[0].mac, dead[0].first);
    auto status = next->pool_status();
    EXPECT_EQ(status.used, 3u);
    EXPECT_EQ(status.spoiled, 1u);
    EXPECT_EQ(status.reserved, 2u);  // the live station's and our own

    close(hold[1]);
    int st = 0;
    waitpid(alive, &st, 0);
}

TEST_P(StoreTest, AClosedStationsLeftoverBlocksAreDead) {
    auto first = station("first");
    first->add_range(kBase, kBase + 9);
    auto a = first->reserve("01:00.0", 1).value();
    auto other = station("other");
    EXPECT_TRUE(other->dead_reservations().empty());  // first still runs
    first->close_station();
    auto dead = other->dead_reservations();
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].id, a.id);
    EXPECT_THROW(first->reserve("01:00.0", 1), StoreError);  // no station any more
}

TEST_P(StoreTest, ManyProcessesReservingAtOnceNeverOverlap) {
    constexpr int kStations = 8;
    constexpr Mac kPoolSize = 200;
    {
        auto setup = open();
        setup->add_range(kBase, kBase + kPoolSize - 1);
    }
    auto outputs = in_children(kStations, [&](int index, FILE* out) {
        auto s = Store::open(db_);
        s->register_station("station-" + std::to_string(index));
        int count = index % 2 ? 3 : 1;
        while (auto r = s->reserve("01:00.0", count)) {
            std::fprintf(out, "%llu %d\n", static_cast<unsigned long long>(r->first), r->count);
            if (r->first % 4 == 0) s->mark_used(*r, board("01:00.0", "x"));
        }
    });
    std::set<Mac> given;
    for (const auto& text : outputs) {
        ASSERT_EQ(text.find("error"), std::string::npos) << text;
        std::istringstream in(text);
        unsigned long long first;
        int count;
        while (in >> first >> count) {
            for (int i = 0; i < count; ++i) {
                EXPECT_TRUE(given.insert(first + static_cast<Mac>(i)).second)
                    << "address given twice: " << format_mac(first + i);
            }
        }
    }
    // Every address went to exactly one block (the one-port stations take the
    // last odd ones), and the database agrees.
    EXPECT_EQ(given.size(), kPoolSize);
    EXPECT_EQ(*given.begin(), kBase);
    EXPECT_EQ(*given.rbegin(), kBase + kPoolSize - 1);
    auto status = open()->pool_status();
    EXPECT_EQ(status.free, 0u);
    EXPECT_EQ(status.reserved + status.used, kPoolSize);
}

TEST_P(StoreTest, ASchemaNewerThanTheProgramIsRefused) {
    const char* dialect = GetParam() == "postgresql" ? "postgresql" : "sqlite";
    {
        auto store = open();
        EXPECT_EQ(store->schema_version(), Store::known_schema_version(dialect));
        store->add_range(kBase, kBase + 1);
    }
    EXPECT_EQ(open()->pool_status().free, 2u);  // reopening keeps the data
    {
        auto raw = GetParam() == "postgresql" ? open_postgresql(describe_postgresql(db_))
                                              : open_sqlite(db_);
        raw->query("UPDATE schema_version SET version = ?",
                   {std::int64_t{Store::known_schema_version(dialect) + 1}});
    }
    try {
        open();
        FAIL() << "a newer schema was accepted";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("newer than this talvoline knows"), std::string::npos)
            << e.what();
    }
}

std::string StoreTest::claimed_by_a_station_that_dies(const std::string& slot) {
    return in_children(1, [&](int, FILE* out) {
        auto s = Store::open(db_);
        s->register_station("dies", "pc-1");
        std::fprintf(out, "%d\n", static_cast<int>(s->claim_board(slot)));
        kill(getpid(), SIGKILL);
    })[0];
}

// A board's claim: one station's at a time on one PC, a dead station's taken
// over, a released one free again, and the same slot of another PC a board
// of its own.
TEST_P(StoreTest, ABoardIsClaimedByOneStationAtATime) {
    auto a = open();
    a->register_station("a", "pc-1");
    auto b = open();
    b->register_station("b", "pc-1");
    auto other_pc = open();
    other_pc->register_station("c", "pc-2");
    EXPECT_EQ(a->claim_board("02:00.0"), Store::Claim::claimed);
    EXPECT_EQ(a->claim_board("02:00.0"), Store::Claim::claimed);  // its own still
    EXPECT_EQ(b->claim_board("02:00.0"), Store::Claim::held);
    EXPECT_EQ(other_pc->claim_board("02:00.0"), Store::Claim::claimed);
    EXPECT_EQ(b->claim_board("03:00.0"), Store::Claim::claimed);
    a->release_claims({"02:00.0"});
    EXPECT_EQ(b->claim_board("02:00.0"), Store::Claim::claimed);
    // A station that dies holding a claim leaves it to be taken over.
    ASSERT_EQ(claimed_by_a_station_that_dies("04:00.0"), "0\n");
    EXPECT_EQ(a->claim_board("04:00.0"), Store::Claim::taken_over);
    EXPECT_EQ(b->claim_board("04:00.0"), Store::Claim::held);
    // Its end gives up every claim of a station.
    b->close_station();
    EXPECT_EQ(a->claim_board("03:00.0"), Store::Claim::claimed);
}

// The claims of a batch, in one transaction, each as claim_board() alone
// would give it: free, this station's own, a live station's, a dead one's.
TEST_P(StoreTest, ABatchOfClaimsGivesEachBoardWhatItsClaimAloneWould) {
    auto a = open();
    a->register_station("a", "pc-1");
    auto b = open();
    b->register_station("b", "pc-1");
    ASSERT_EQ(a->claim_board("03:00.0"), Store::Claim::claimed);
    ASSERT_EQ(b->claim_board("05:00.0"), Store::Claim::claimed);
    ASSERT_EQ(claimed_by_a_station_that_dies("04:00.0"), "0\n");
    // Out of slot order, as a retried claim comes first.
    EXPECT_EQ(a->claim_boards({"05:00.0", "04:00.0", "02:00.0", "03:00.0", "06:00.0"}),
              (std::vector<Store::Claim>{Store::Claim::held, Store::Claim::taken_over,
                                         Store::Claim::claimed, Store::Claim::claimed,
                                         Store::Claim::claimed}));
    EXPECT_EQ(b->claim_boards({"02:00.0", "04:00.0", "05:00.0", "07:00.0"}),
              (std::vector<Store::Claim>{Store::Claim::held, Store::Claim::held,
                                         Store::Claim::claimed, Store::Claim::claimed}));
    EXPECT_TRUE(a->claim_boards({}).empty());
}

// The newest "ok" record of each slot on this PC, found for a whole batch in
// one query as for one slot: failed records and other PCs' do not count, and
// records of a station's earlier version without a machine identity are
// found by its name when the PC has none. More slots than one query takes.
TEST_P(StoreTest, BoardsOnRecordAreFoundForABatchOfSlotsAsForOne) {
    auto add_ok = [](Store& s, const std::string& slot) {
        auto block = s.reserve(slot, 1);
        s.mark_used(*block, board(slot, "Talvo2"));
        return block->first;
    };
    auto legacy = open();  // an earlier version: no machine identity
    legacy->register_station("line-1");
    legacy->add_range(kBase, kBase + 0xFFF);
    const Mac old_only = add_ok(*legacy, "03:00.0");
    add_ok(*legacy, "04:00.0");
    legacy->close_station();
    auto other_pc = open();
    other_pc->register_station("line-1", "pc-2");
    add_ok(*other_pc, "05:00.0");
    other_pc->close_station();
    auto me = open();
    me->register_station("line-1", "pc-1");
    add_ok(*me, "02:00.0");
    const Mac newest = add_ok(*me, "02:00.0");
    const Mac mine = add_ok(*me, "04:00.0");
    me->record_failure(board("04:00.0", "Talvo2", 2, "ERROR 052"));
    me->record_failure(board("06:00.0", "Talvo2", 2, "ERROR 052"));
    std::vector<std::string> slots = {"06:00.0", "02:00.0", "05:00.0", "03:00.0", "04:00.0"};
    std::vector<std::optional<Mac>> expected = {std::nullopt, newest, std::nullopt, old_only, mine};
    // Slots 10:00.0 .. of a large station, every tenth on record.
    for (int bus = 0x10; bus < 0x10 + 240; ++bus) {
        char slot[16];
        std::snprintf(slot, sizeof slot, "%02x:00.0", bus);
        slots.push_back(slot);
        expected.push_back(bus % 10 == 0 ? std::optional<Mac>(add_ok(*me, slot)) : std::nullopt);
    }
    const auto found = me->boards_on_record(slots);
    ASSERT_EQ(found.size(), slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(slots[i]);
        ASSERT_EQ(found[i].has_value(), expected[i].has_value());
        if (found[i]) {
            EXPECT_EQ(found[i]->slot, slots[i]);
            EXPECT_EQ(found[i]->mac, expected[i]);
            EXPECT_EQ(found[i]->result, "ok");
        }
        const auto one = me->board_on_record(slots[i]);
        EXPECT_EQ(one.has_value() ? one->mac : std::nullopt,
                  found[i] ? found[i]->mac : std::nullopt);
    }
}

// A second live station of a name on another PC is refused; on the same PC,
// or once the other has ended, the name is free.
TEST_P(StoreTest, AStationNameIsOneStationOfOnePc) {
    auto first = open();
    first->register_station("bench", "pc-1");
    EXPECT_THROW(open()->register_station("bench", "pc-2"), StationRefused);
    EXPECT_NO_THROW(open()->register_station("bench", "pc-1"));
    first->close_station();
    EXPECT_NO_THROW(open()->register_station("bench", "pc-2"));
}

// The free-space index: made from the blocks of a database of the version
// before it, then kept with each reservation and release, so that blocks go
// where the blocks on record leave room, released ones come back, and the
// free count is the pool's.
TEST_P(StoreTest, TheFreeSpaceIndexIsMadeFromTheBlocksOnRecordAndKept) {
    const char* dialect = GetParam() == "postgresql" ? "postgresql" : "sqlite";
    {
        auto raw = GetParam() == "postgresql" ? open_postgresql(describe_postgresql(db_))
                                              : open_sqlite(db_);
        raw->exec_script("CREATE TABLE schema_version (version INTEGER NOT NULL);");
        for (const Migration& m : migrations_for(dialect))
            if (m.version < 3) raw->exec_script(std::string(m.sql));
        raw->query("INSERT INTO schema_version (version) VALUES (2)", {});
        raw->query("INSERT INTO stations (name, host, pid, started) VALUES ('old', 'h', 1, 't')",
                   {});
        const auto station = raw->query("SELECT id FROM stations", {}).at(0).at(0).value();
        auto range = [&](Mac first, Mac last) {
            return raw
                ->query(
                    "INSERT INTO ranges (first_mac, last_mac, added) VALUES (?, ?, 't') "
                    "RETURNING id",
                    {static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)})
                .at(0)
                .at(0)
                .value();
        };
        const std::string r1 = range(kBase, kBase + 99), r2 = range(kBase + 200, kBase + 209);
        const std::tuple<std::string, Mac, int, const char*> blocks[] = {
            {r1, kBase, 3, "used"},      {r1, kBase + 3, 1, "spoiled"},
            {r1, kBase + 10, 3, "used"}, {r2, kBase + 200, 10, "used"},
            {r1, kBase + 99, 1, "used"},
        };
        for (const auto& [r, first, count, state] : blocks)
            raw->query(
                "INSERT INTO blocks (range_id, first_mac, mac_count, state, station_id, slot, "
                "reserved) VALUES (?, ?, ?, ?, ?, 's', 't')",
                {std::stoll(r), static_cast<std::int64_t>(first), std::int64_t{count},
                 std::string(state), std::stoll(station)});
    }
    auto store = station("now");
    EXPECT_EQ(store->schema_version(), Store::known_schema_version(dialect));
    EXPECT_EQ(store->free_count(), 100u - 8u);
    EXPECT_EQ(store->pool_status().free, store->free_count());
    // 4..9 holds two blocks of three; the next one goes behind the block at 10.
    auto a = store->reserve("01:00.0", 3).value();
    auto b = store->reserve("02:00.0", 3).value();
    auto c = store->reserve("03:00.0", 3).value();
    EXPECT_EQ(a.first, kBase + 4);
    EXPECT_EQ(b.first, kBase + 7);
    EXPECT_EQ(c.first, kBase + 13);
    // A released block is free again, joined with its neighbours' free room.
    store->release(b);
    store->release(c);
    EXPECT_EQ(store->free_count(), 100u - 8u - 3u);
    EXPECT_EQ(store->reserve("04:00.0", 3).value().first, kBase + 7);
    EXPECT_EQ(store->reserve("05:00.0", 9).value().first, kBase + 13);  // 13..98: one span again
    // The range's last free stretch ends below its last block; the second
    // range is full; a block that fits nowhere is refused.
    EXPECT_EQ(store->reserve("06:00.0", 77).value().first, kBase + 22);
    EXPECT_FALSE(store->reserve("07:00.0", 1));
    EXPECT_EQ(store->free_count(), 0u);
    EXPECT_EQ(store->pool_status().free, 0u);
}

// Split brain: a station whose liveness lock is lost (here its lock file
// removed) looks dead, and another run settles its block. When the station
// then reports its board verified, the block is no longer its own: the
// report fails and writes no second "ok" record.
TEST_P(StoreTest, ABlockSettledByAnotherRunIsNeverRecordedOkByItsStation) {
    if (GetParam() == "postgresql")
        GTEST_SKIP() << "an advisory lock is lost only with its session, and the session with it";
    open()->add_range(kBase, kBase + 9);
    auto a = station("a");
    const auto block = a->reserve("01:00.0", 1).value();
    std::filesystem::remove(db_ + "-station-" + std::to_string(a->station()->id) + ".lock");
    auto b = station("b");
    const auto dead = b->dead_reservations();
    ASSERT_EQ(dead.size(), 1u);
    ASSERT_TRUE(b->resolve_used(dead[0], board("01:00.0", "Talvo2")));
    EXPECT_THROW(a->mark_used_all({{block, board("01:00.0", "Talvo2")}}), StoreError);
    EXPECT_THROW(a->spoil(block, board("01:00.0", "Talvo2")), StoreError);
    int ok = 0;
    for (const auto& r : open()->boards()) ok += r.result == "ok";
    EXPECT_EQ(ok, 1);
    const auto pool = open()->pool_status();
    EXPECT_EQ(pool.used, 1u);
    EXPECT_EQ(pool.spoiled, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(Migrations, AreNumberedFromOneWithoutGapsAndAlikeForBothBackends) {
    auto sqlite = migrations_for("sqlite");
    auto pg = migrations_for("postgresql");
    ASSERT_FALSE(sqlite.empty());
    ASSERT_EQ(sqlite.size(), pg.size());
    for (size_t i = 0; i < sqlite.size(); ++i) {
        EXPECT_EQ(sqlite[i].version, static_cast<int>(i + 1));
        EXPECT_EQ(pg[i].version, static_cast<int>(i + 1));
    }
}

}  // namespace
}  // namespace talvoline
