// Two stations of a line at once on one database (a PostgreSQL database, and
// one SQLite file): every board of both gets a block of its own; two stations
// on one PC and the same boards program each board once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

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

// A fresh database of the backend: a new PostgreSQL database, or a SQLite
// file in `shared`; empty when the PostgreSQL server is not there.
std::string fresh_database(const std::string& backend, const testsupport::TempDir& shared) {
    if (backend == "postgresql") return pg_server() ? pg_url(create_pg_database()) : "";
    return (shared.path() / "line.db").string();
}

#define FRESH_DATABASE_OR_SKIP(db, shared)                     \
    const std::string db = fresh_database(GetParam(), shared); \
    if (db.empty()) GTEST_SKIP() << kPgUrlVariable << " is not set (scripts/test.sh sets it)"

bool exited_ok(int raw) {
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

TEST_P(LineStations, TwoStationsAtOnceNeverShareAnAddress) {
    testsupport::TempDir shared;
    FRESH_DATABASE_OR_SKIP(db, shared);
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

// Three stations on one PC over the same boards, started at any moment (at
// once, or while another is programming): the claim of a board before its
// block makes each board programmed exactly once, and no address is lost.
struct Starts {
    const char* name;
    int delays_ms[3];  // when stations A, B and C start
};

void PrintTo(const Starts& s, std::ostream* os) {
    *os << s.name;
}

class LineSamePc : public ::testing::TestWithParam<std::tuple<std::string, Starts>> {
protected:
    const std::string& backend() const { return std::get<0>(GetParam()); }
};

TEST_P(LineSamePc, StationsOverTheSameBoardsProgramEachBoardOnce) {
    testsupport::TempDir shared;
    const std::string db = fresh_database(backend(), shared);
    if (db.empty()) GTEST_SKIP() << kPgUrlVariable << " is not set (scripts/test.sh sets it)";
    const Starts& starts = std::get<1>(GetParam());
    Station pc(mixed_boards(4, 1000, 100), db, true);
    const int pool_size = 32;
    ASSERT_EQ(
        pc.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + pool_size - 1)})
            .status,
        0);
    // The machine makes its EEPROM files on first use; made here first, so
    // that no run reads a file another one is still writing.
    ASSERT_EQ(pc.tool({"-l"}).status, 0);
    const char* names[] = {"A", "B", "C"};
    pid_t pids[3];
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 3; ++k) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(starts.delays_ms[k]));
        pids[k] = pc.start_line({"program", "master.raw", "--station", names[k]},
                                std::string(names[k]) + ".txt");
    }
    std::string all;
    int raw[3];
    for (int k = 0; k < 3; ++k) {
        waitpid(pids[k], &raw[k], 0);
        all += std::string(names[k]) + ":\n" + output_of(pc, std::string(names[k]) + ".txt") +
               output_of(pc, std::string(names[k]) + ".txt.err") + "\n";
    }
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(exited_ok(raw[k])) << names[k] << "\n" << all;

    const auto records = pc.records();
    ASSERT_EQ(records.size(), pc.boards().size()) << all;
    expect_disjoint_blocks(records);
    std::uint64_t addresses = 0;
    for (size_t i = 0; i < pc.boards().size(); ++i) {
        const talvoline::BoardRecord* rec = last_ok(records, pc.slot(i));
        ASSERT_NE(rec, nullptr) << pc.slot(i) << "\n" << all;
        EXPECT_EQ(pc.eeprom(i), pc.programmed(i, *rec->mac)) << pc.slot(i);
        addresses += static_cast<std::uint64_t>(rec->mac_count);
    }
    const auto pool = pc.pool();
    EXPECT_EQ(pool.used, addresses);
    EXPECT_EQ(pool.spoiled, 0u);
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.free, pool_size - addresses);
}

INSTANTIATE_TEST_SUITE_P(Starts, LineSamePc,
                         ::testing::Combine(::testing::Values("postgresql", "sqlite"),
                                            ::testing::Values(Starts{"together", {0, 0, 0}},
                                                              Starts{"apart", {0, 250, 600}})),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// Cloned station PCs share the host's name, the default station name. A
// station is its name and its PC: while one PC's station runs, another PC's
// station of that name is refused; when it dies, the other PC leaves its
// blocks alone (it cannot look at those boards), and its own next run
// settles them.
TEST_P(LineStations, AStationNameInUseOnAnotherPcIsRefusedAndItsBlocksAreLeftAlone) {
    testsupport::TempDir shared;
    FRESH_DATABASE_OR_SKIP(db, shared);
    Station first(mixed_boards(2, 3000, 300), db, true);
    Station second(mixed_boards(2), db);
    ASSERT_EQ(
        first.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 63)}).status,
        0);
    pid_t pid = first.start_line({"program", "master.raw", "--station", "bench"}, "out.txt");
    // Until the first PC's boards are being programmed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output_of(first, "out.txt").find("programming") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto refused = second.line({"program", "master.raw", "--station", "bench"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("talvoline: station \"bench\" is running on another PC"),
              std::string::npos)
        << refused.err;
    for (size_t i = 0; i < second.boards().size(); ++i) {
        const auto e = second.eeprom(i);
        EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0xFF; }));
    }

    kill(pid, SIGKILL);
    int raw = 0;
    waitpid(pid, &raw, 0);
    const auto reserved = first.pool().reserved;
    ASSERT_EQ(reserved, 4u) << output_of(first, "out.txt");  // 3 + 1: both boards in flight
    auto other = second.line({"program", "master.raw", "--station", "bench"});
    ASSERT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_EQ(other.out.find("block "), std::string::npos) << other.out;  // nothing settled
    auto pool = first.pool();
    EXPECT_EQ(pool.reserved, reserved);
    EXPECT_EQ(pool.spoiled, 0u);

    auto own = first.line({"program", "master.raw", "--station", "bench"});
    ASSERT_EQ(own.status, 0) << own.out << own.err;
    pool = first.pool();
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.spoiled, 0u);
    const auto records = first.records();
    expect_disjoint_blocks(records);
    for (const Station* st : {&first, &second})
        for (size_t i = 0; i < st->boards().size(); ++i) {
            const talvoline::BoardRecord* rec = nullptr;
            for (const auto& r : records)
                if (r.slot == st->slot(i) && r.result == "ok" &&
                    st->eeprom(i) == st->programmed(i, *r.mac))
                    rec = &r;
            EXPECT_NE(rec, nullptr) << st->slot(i);
        }
}

INSTANTIATE_TEST_SUITE_P(Backends, LineStations, ::testing::Values("postgresql", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace linetest
