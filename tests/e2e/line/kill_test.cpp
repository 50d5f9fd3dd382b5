// A station killed with SIGKILL at several points of its boards' runs, on a
// realtime machine, and the next run of the same station: the workers of the
// dead station stop at their safe points, the next run waits for the
// adapters they still hold, settles each block the dead run left reserved
// (used when the board verifies holding it, spoiled otherwise) and programs
// the rest, never giving an address twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/e2e/line/line_fixture.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {
namespace {

using talvoline::mac_argument;

struct KillPoint {
    const char* name;
    const char* event;          // the JSON event that triggers the kill
    const char* phase;          // of a "phase" event; empty for others
    int percent;                // at least this percent
    const char* trigger_state;  // what the next run makes of the trigger board's block
};

// The point's name, so that the test's name stays the same between builds.
void PrintTo(const KillPoint& k, std::ostream* os) {
    *os << k.name;
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

bool matches(const nlohmann::json& e, const KillPoint& k) {
    if (e.value("event", "") != k.event) return false;
    if (std::string(k.event) != "phase") return true;
    return e.value("phase", "") == k.phase && e.value("percent", -1) >= k.percent;
}

// Waits for the first event of `file` that matches; its slot, or "".
std::string wait_for(const std::filesystem::path& file, const KillPoint& k) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        for (const auto& e : json_lines(text.str()))
            if (matches(e, k)) return e.value("slot", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "";
}

class LineKill : public ::testing::TestWithParam<KillPoint> {};

TEST_P(LineKill, NextRunSettlesTheDeadRunsBlocksAndProgramsTheRest) {
    const KillPoint& k = GetParam();
    Station st(mixed_boards(4, 3000, 300), "", true);
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 0xFF)}).status,
        0);
    pid_t pid = st.start_line({"program", "master.raw", "--json"}, "killed.jsonl");
    ASSERT_GT(pid, 0);
    const std::string trigger = wait_for(st.dir() / "killed.jsonl", k);
    kill(pid, SIGKILL);
    int raw = 0;
    waitpid(pid, &raw, 0);
    ASSERT_FALSE(trigger.empty()) << "the run never reached " << k.name;
    ASSERT_TRUE(WIFSIGNALED(raw));

    // At once, while the dead run's workers may still be stopping.
    auto rerun = st.line({"program", "master.raw", "--json"});
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    std::map<std::string, std::string> settled, settled_mac;
    bool trigger_waited = false;
    for (const auto& e : json_lines(rerun.out)) {
        if (e["event"] == "resolved") {
            settled[e["slot"]] = e["state"];
            settled_mac[e["slot"]] = e["mac"];
        }
        if (e["event"] == "phase" && e["phase"] == "waiting" && e["slot"] == trigger)
            trigger_waited = true;
    }
    ASSERT_TRUE(settled.count(trigger)) << rerun.out;
    // A kill meant for sizing that came late (a loaded host) may find the
    // board programming already: its tool then writes the whole image, and
    // the dead run's log shows that phase.
    std::string expected = k.trigger_state;
    {
        std::ifstream in(st.dir() / "killed.jsonl");
        std::stringstream text;
        text << in.rdbuf();
        for (const auto& e : json_lines(text.str()))
            if (e["event"] == "phase" && e["slot"] == trigger && e["phase"] == "programming" &&
                std::string(k.phase) == "sizing")
                expected = "used";
    }
    EXPECT_EQ(settled[trigger], expected) << rerun.out;
    if (std::string(k.phase) == "programming") {  // its tool writes on for a while
        EXPECT_TRUE(trigger_waited) << rerun.out;
    }

    const auto records = st.records();
    for (size_t i = 0; i < st.boards().size(); ++i) {
        SCOPED_TRACE(st.slot(i));
        const auto* rec = last_ok(records, st.slot(i));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(st.eeprom(i), st.programmed(i, *rec->mac));
        // A block that verified on the board is the board's block now.
        if (settled.count(st.slot(i)) && settled[st.slot(i)] == "used") {
            EXPECT_EQ(talvoline::format_mac(*rec->mac), settled_mac[st.slot(i)]);
        }
    }
    expect_disjoint_blocks(records);
    const auto pool = st.pool();
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.free + pool.used + pool.spoiled, 256u);
    // Spoiled addresses are none of the boards'.
    for (auto mac : pool.spoiled_addresses)
        for (const auto& r : records)
            if (r.result == "ok" && r.mac) {
                EXPECT_FALSE(mac >= *r.mac && mac < *r.mac + static_cast<unsigned>(r.mac_count))
                    << talvoline::format_mac(mac);
            }

    // And a third run finds nothing to do.
    auto third = st.line({"program", "master.raw"});
    EXPECT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_NE(third.out.find("programmed 0, failed 0, skipped 4, left 0"), std::string::npos)
        << third.out;
}

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for a "reserved" event of `slot` in `file`.
bool wait_for_reserved(const std::filesystem::path& file, const std::string& slot) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : json_lines(file_text(file)))
            if (e["event"] == "reserved" && e["slot"] == slot) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// SIGINT, SIGTERM or SIGHUP is no death: the station stops the tools that
// have not begun to write (their blocks are released, the boards untouched),
// lets those inside the image write finish and verify (their blocks used),
// records it all and leaves no block reserved and none spoiled.
class LineStop : public ::testing::TestWithParam<int> {};

TEST_P(LineStop, ASignalledStationFinishesTheWritesUnderWayAndReleasesTheRest) {
    // Boards 1 and 2 program slowly; board 0 is done at once, and board 3
    // (--jobs 3) starts in its place: the signal comes as it starts.
    auto boards = mixed_boards(4, 3000, 300);
    boards[0].write_us = 50;
    boards[0].read_us = 5;
    Station st(boards, "", true);
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 0xFF)}).status,
        0);
    pid_t pid = st.start_line({"program", "master.raw", "--json", "--jobs", "3"}, "stopped.jsonl");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_reserved(st.dir() / "stopped.jsonl", st.slot(3)));
    kill(pid, GetParam());
    int raw = 0;
    waitpid(pid, &raw, 0);
    const std::string out = file_text(st.dir() / "stopped.jsonl");
    ASSERT_TRUE(WIFEXITED(raw)) << out;
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(file_text(st.dir() / "stopped.jsonl.err").find("stopped by signal"),
              std::string::npos);
    std::map<std::string, std::string> result;
    bool summary = false;
    for (const auto& e : json_lines(out)) {
        if (e["event"] == "done") result[e["slot"]] = e["result"];
        if (e["event"] == "summary") summary = e["status"] == 1;
    }
    EXPECT_TRUE(summary) << out;
    // The boards inside their image write at the signal verified it.
    EXPECT_EQ(result[st.slot(0)], "ok") << out;
    EXPECT_EQ(result[st.slot(1)], "ok") << out;
    EXPECT_EQ(result[st.slot(2)], "ok") << out;
    // Board 3 was stopped before its first write (untouched, its block free
    // again), or, had its tool begun to write, it verified too.
    const auto records = st.records();
    std::uint64_t used = 0;
    for (size_t i = 0; i < st.boards().size(); ++i) {
        SCOPED_TRACE(st.slot(i));
        const auto* rec = last_ok(records, st.slot(i));
        if (rec == nullptr) {
            ASSERT_EQ(i, 3u) << out;
            EXPECT_EQ(result[st.slot(i)], "failed") << out;
            const auto e = st.eeprom(i);
            EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0xFF; }));
            continue;
        }
        EXPECT_EQ(st.eeprom(i), st.programmed(i, *rec->mac));
        used += static_cast<std::uint64_t>(rec->mac_count);
    }
    expect_disjoint_blocks(records);
    const auto pool = st.pool();
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.spoiled, 0u);
    EXPECT_EQ(pool.used, used);

    // The next run programs what is left and skips the rest.
    auto rerun = st.line({"program", "master.raw"});
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    const auto after = st.records();
    for (size_t i = 0; i < st.boards().size(); ++i) {
        const auto* rec = last_ok(after, st.slot(i));
        ASSERT_NE(rec, nullptr) << st.slot(i);
        EXPECT_EQ(st.eeprom(i), st.programmed(i, *rec->mac)) << st.slot(i);
    }
    expect_disjoint_blocks(after);
    EXPECT_EQ(st.pool().spoiled, 0u);
}

// The database goes away while the boards are programmed (its connection
// ended by the server): the run ends with its summary and says that the
// next run settles the blocks; the next run does, and wastes none.
TEST(LineDatabaseLost, TheRunEndsWithASummaryAndTheNextRunSettlesTheBlocks) {
    if (!pg_server()) GTEST_SKIP() << kPgUrlVariable << " is not set (scripts/test.sh sets it)";
    const std::string name = create_pg_database();
    Station st(mixed_boards(3, 3000, 300), pg_url(name), true);
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 0xFF)}).status,
        0);
    pid_t pid = st.start_line({"program", "master.raw", "--json"}, "lost.jsonl");
    ASSERT_GT(pid, 0);
    const KillPoint mid{"programming", "phase", "programming", 20, ""};
    ASSERT_FALSE(wait_for(st.dir() / "lost.jsonl", mid).empty());
    pg_exec("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                            name + "' AND pid <> pg_backend_pid()");
    int raw = 0;
    waitpid(pid, &raw, 0);
    const std::string out = file_text(st.dir() / "lost.jsonl");
    const std::string err = file_text(st.dir() / "lost.jsonl.err");
    ASSERT_TRUE(WIFEXITED(raw)) << out << err;
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    bool summary = false;
    for (const auto& e : json_lines(out))
        if (e["event"] == "summary") summary = e["status"] == 1 && e["ok"] == 0;
    EXPECT_TRUE(summary) << out;
    EXPECT_NE(err.find("the next run of station"), std::string::npos) << err;
    EXPECT_NE(err.find("settles the blocks"), std::string::npos) << err;

    auto rerun = st.line({"program", "master.raw"});
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    const auto records = st.records();
    for (size_t i = 0; i < st.boards().size(); ++i) {
        const auto* rec = last_ok(records, st.slot(i));
        ASSERT_NE(rec, nullptr) << st.slot(i);
        EXPECT_EQ(st.eeprom(i), st.programmed(i, *rec->mac)) << st.slot(i);
    }
    expect_disjoint_blocks(records);
    const auto pool = st.pool();
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.spoiled, 0u);
}

// A dead run's block whose board is there but not selected (--slots) is
// left reserved for a run that selects the board: only such a run looks at
// the board, and it finds the block used, not spoiled.
TEST(LineKillSelected, ADeadBlockOfAnUnselectedBoardWaitsForARunThatSelectsIt) {
    Station st(mixed_boards(2, 3000, 300), "", true);
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 0xFF)}).status,
        0);
    pid_t pid = st.start_line({"program", "master.raw", "--json"}, "killed.jsonl");
    const KillPoint verifying{"verifying", "phase", "verifying", 20, ""};
    ASSERT_FALSE(wait_for(st.dir() / "killed.jsonl", verifying).empty());
    kill(pid, SIGKILL);
    int raw = 0;
    waitpid(pid, &raw, 0);
    ASSERT_EQ(st.pool().reserved, 4u);  // both boards' blocks

    auto first = st.line({"program", "master.raw", "--json", "--slots", st.slot(1)});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    auto pool = st.pool();
    EXPECT_EQ(pool.reserved, 3u) << first.out;  // board 0's block, untouched
    EXPECT_EQ(pool.spoiled, 0u);
    auto all = st.line({"program", "master.raw", "--json"});
    ASSERT_EQ(all.status, 0) << all.out << all.err;
    pool = st.pool();
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.spoiled, 0u);
    EXPECT_NE(all.out.find("\"state\":\"used\""), std::string::npos) << all.out;
    const auto records = st.records();
    for (size_t i = 0; i < 2; ++i) {
        const auto* rec = last_ok(records, st.slot(i));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(st.eeprom(i), st.programmed(i, *rec->mac));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, LineStop, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

INSTANTIATE_TEST_SUITE_P(Points, LineKill,
                         ::testing::Values(KillPoint{"sizing", "phase", "sizing", -1, "spoiled"},
                                           KillPoint{"programming", "phase", "programming", 50,
                                                     "used"},
                                           KillPoint{"verifying", "phase", "verifying", 20, "used"},
                                           KillPoint{"loader", "phase", "loader", -1, "used"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linetest
