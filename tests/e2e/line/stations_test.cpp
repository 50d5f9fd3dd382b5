// Two stations of a line at once on one database (a PostgreSQL database, and
// one SQLite file): every board of both gets a block of its own.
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

TEST_P(LineStations, TwoStationsAtOnceNeverShareAnAddress) {
    std::string db;
    linetest::TempDir shared;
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
    auto text = [](const Station& s) {
        std::ifstream in(s.dir() / "out.txt");
        std::stringstream t;
        t << in.rdbuf();
        return t.str();
    };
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

INSTANTIATE_TEST_SUITE_P(Backends, LineStations, ::testing::Values("postgresql", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace linetest
