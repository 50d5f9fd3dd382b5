// Two stations of a line at once on one database (a PostgreSQL database, and
// one SQLite file): every board of both gets a block of its own; two stations
// on one PC and the same boards program each board once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/line/line_fixture.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {
namespace {

using talvoline::mac_argument;

class LineStations : public ::testing::TestWithParam<std::string> {};

std::string output_of(const Station& s, const std::string& file) {
    std::ifstream in(s.dir() / file);
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
}

TEST_P(LineStations, TwoStationsAtOnceNeverShareAnAddress) {
    std::string db;
    testsupport::TempDir shared;
    if (GetParam() == "postgresql") {
        if (!pg_server()) GTEST_SKIP() << kPgUrlVariable << " is not set (scripts/test.sh sets it)";
        db = pg_url(create_pg_database());
    } else {
        db = (shared.path() / "line.db").string();
    }
    // Realtime boards, so that both stations are reserving while the other
    // one works; a pool that just fits both.
    Station a(mixed_boards(4, 1000, 100), db, true);
    Station b(mixed_boards(4, 1000, 100), db, true);
    ASSERT_EQ(
        a.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 15)}).status, 0);
    pid_t pa = a.start_line({"program", "master.raw", "--station", "A"}, "out.txt");
    pid_t pb = b.start_line({"program", "master.raw", "--station", "B"}, "out.txt");
    int sa = 0, sb = 0;
    waitpid(pa, &sa, 0);
    waitpid(pb, &sb, 0);
    auto text = [](const Station& s) { return output_of(s, "out.txt"); };
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << text(a);
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << text(b);

    const auto records = a.records();
    ASSERT_EQ(records.size(), 8u);
    expect_disjoint_blocks(records);
    for (const Station* s : {&a, &b}) {
        const std::string name = s == &a ? "A" : "B";
        for (size_t i = 0; i < s->boards().size(); ++i) {
            const talvoline::BoardRecord* rec = nullptr;
            for (const auto& r : records)
                if (r.station == name && r.slot == s->slot(i)) rec = &r;
            ASSERT_NE(rec, nullptr) << name << " " << s->slot(i);
            EXPECT_EQ(rec->result, "ok");
            EXPECT_EQ(s->eeprom(i), s->programmed(i, *rec->mac)) << name << " " << s->slot(i);
        }
    }
    const auto pool = a.pool();
    EXPECT_EQ(pool.used, 16u);
    EXPECT_EQ(pool.free, 0u);
    EXPECT_EQ(pool.reserved, 0u);
}

// Both runs survey the same boards before either touches one, reserve a block
// for each and find half the adapters held by the other run. After waiting,
// a run looks again: the board now on record with the other run's address is
// skipped and its block released, so no board is programmed twice and no
// address is lost.
TEST(LineSamePc, TwoRunsOnTheSameBoardsProgramEachBoardOnce) {
    Station pc(mixed_boards(4, 1000, 100), "", true);
    const int pool_size = 32;
    ASSERT_EQ(
        pc.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + pool_size - 1)})
            .status,
        0);
    // The machine makes its EEPROM files on first use; made here first, so
    // that neither run reads a file the other one is still writing.
    ASSERT_EQ(pc.tool({"-l"}).status, 0);
    pid_t pa = pc.start_line({"program", "master.raw", "--station", "A"}, "a.txt");
    pid_t pb = pc.start_line({"program", "master.raw", "--station", "B"}, "b.txt");
    int sa = 0, sb = 0;
    waitpid(pa, &sa, 0);
    waitpid(pb, &sb, 0);
    const std::string both = output_of(pc, "a.txt") + output_of(pc, "a.txt.err") + "\n----\n" +
                             output_of(pc, "b.txt") + output_of(pc, "b.txt.err");
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << both;
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << both;

    const auto records = pc.records();
    ASSERT_EQ(records.size(), pc.boards().size()) << both;
    expect_disjoint_blocks(records);
    std::uint64_t addresses = 0;
    for (size_t i = 0; i < pc.boards().size(); ++i) {
        const talvoline::BoardRecord* rec = last_ok(records, pc.slot(i));
        ASSERT_NE(rec, nullptr) << pc.slot(i) << "\n" << both;
        EXPECT_EQ(pc.eeprom(i), pc.programmed(i, *rec->mac)) << pc.slot(i);
        addresses += static_cast<std::uint64_t>(rec->mac_count);
    }
    const auto pool = pc.pool();
    EXPECT_EQ(pool.used, addresses);
    EXPECT_EQ(pool.spoiled, 0u);
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.free, pool_size - addresses);
}

INSTANTIATE_TEST_SUITE_P(Backends, LineStations, ::testing::Values("postgresql", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace linetest
