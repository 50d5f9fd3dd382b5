// One station on a SQLite file: six boards of both port counts, re-runs over
// programmed boards, an exhausted pool, and boards that fail before and
// after their first EEPROM write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/e2e/line/line_fixture.h"

namespace linetest {
namespace {

using talvoline::format_mac;
using talvoline::Mac;
using talvoline::mac_argument;

constexpr auto npos = std::string::npos;

bool blank(const std::vector<uint8_t>& eeprom) {
    return std::all_of(eeprom.begin(), eeprom.end(), [](uint8_t b) { return b == 0xFF; });
}

std::string sha256_of(const std::filesystem::path& file) {
    std::string command = "sha256sum '" + file.string() + "'";
    FILE* p = popen(command.c_str(), "r");
    char digest[65] = {};
    if (p == nullptr || std::fscanf(p, "%64s", digest) != 1) digest[0] = 0;
    if (p) pclose(p);
    return digest;
}

void add_range(const Station& st, Mac first, Mac last) {
    auto r = st.line({"pool", "add", mac_argument(first), mac_argument(last)});
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST(LineProgram, OneStationProgramsSixBoardsOfBothPortCounts) {
    Station st(mixed_boards(6));
    add_range(st, kPoolFirst, kPoolFirst + 0xFF);
    auto run = st.line({"program", "master.raw", "--station", "bench-1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("programmed 6, failed 0, skipped 0, left 0"), npos) << run.out;
    EXPECT_EQ(run.err, "");

    const auto records = st.records();
    ASSERT_EQ(records.size(), 6u);
    const std::string sha = sha256_of(st.dir() / "master.raw");
    std::vector<Mac> firsts;
    for (size_t i = 0; i < st.boards().size(); ++i) {
        SCOPED_TRACE(st.slot(i));
        const auto* rec = last_ok(records, st.slot(i));
        ASSERT_NE(rec, nullptr);
        const bool two = st.boards()[i].ports == 2;
        EXPECT_EQ(rec->station, "bench-1");
        EXPECT_EQ(rec->chip, two ? "Talvo2" : "TalvoMX");
        EXPECT_EQ(rec->ports, two ? 2 : 1);
        EXPECT_EQ(rec->mac_count, two ? 3 : 1);
        EXPECT_EQ(rec->old_mac, "00:00:00:00:00:00");
        EXPECT_EQ(rec->image_sha256, sha);
        EXPECT_EQ(rec->error, "");
        EXPECT_FALSE(rec->started.empty());
        ASSERT_TRUE(rec->mac.has_value());
        // The EEPROM holds the master image given exactly this block, and
        // the board shows its first address after the loader ran.
        EXPECT_EQ(st.eeprom(i), st.programmed(i, *rec->mac));
        auto shown = st.tool({"-a", "-s", st.slot(i)});
        EXPECT_NE(shown.out.find("MAC Addr= " + format_mac(*rec->mac)), npos) << shown.out;
        // The serial tail on record is the one the tool wrote.
        const auto eeprom = st.eeprom(i);
        const std::string eeprom_text(eeprom.begin(), eeprom.end());
        EXPECT_FALSE(rec->serial.empty());
        EXPECT_NE(eeprom_text.find(rec->serial), npos) << rec->serial;
        firsts.push_back(*rec->mac);
    }
    expect_disjoint_blocks(records);
    // The lowest addresses are given: together the blocks fill the range's
    // first 3 * 3 + 3 * 1 addresses.
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts.front(), kPoolFirst);
    const auto pool = st.pool();
    EXPECT_EQ(pool.used, 12u);
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.spoiled, 0u);
    EXPECT_EQ(pool.free, 256u - 12u);
    // Below the default --low of 100? No: no warning.
    EXPECT_EQ(run.err.find("warning"), npos);
}

// The survey's port count over every row of the chip table, against the
// simulated controller's own model: each chip kind with one port and with
// two gets a block of as many addresses as the tool sets (1, or 3 for two
// ports), so no board's addresses reach into the next one's block.
TEST(LineProgram, EveryChipKindGetsTheBlockOfItsPortCount) {
    const struct {
        uint8_t chip_id;
        uint16_t device_id;
        const char* name;
    } kinds[] = {{0x0A, 0x7A00, "Corvane"}, {0xB0, 0x7A10, "Talvo"},   {0xB1, 0x7A11, "Talvo"},
                 {0xB2, 0x7A12, "Talvo"},   {0xB3, 0x7A20, "Talvo2"},  {0xB4, 0x7A30, "TalvoMXU"},
                 {0xB5, 0x7A31, "Unknown"}, {0xB6, 0x7A40, "TalvoMX"}, {0xB7, 0x7A50, "TalvoLT"},
                 {0xB8, 0x7A51, "Unknown"}, {0x09, 0x7A01, "Unknown"}};
    std::vector<testsupport::AdapterSpec> boards;
    std::vector<const char*> names;
    for (const auto& kind : kinds) {
        for (int ports : {1, 2}) {
            auto a =
                testsupport::adapter_at(static_cast<int>(2 + boards.size()), 0, 0, kind.device_id);
            a.chip_id = kind.chip_id;
            a.ports = ports;
            boards.push_back(a);
            names.push_back(kind.name);
        }
    }
    Station st(boards);
    add_range(st, kPoolFirst, kPoolFirst + 0xFF);
    auto run = st.line({"program", "master.raw", "--station", "bench-1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const auto records = st.records();
    for (size_t i = 0; i < boards.size(); ++i) {
        SCOPED_TRACE(st.slot(i));
        const auto* rec = last_ok(records, st.slot(i));
        ASSERT_NE(rec, nullptr);
        const int ports = boards[i].ports;
        EXPECT_EQ(rec->chip, names[i]);
        EXPECT_EQ(rec->ports, ports);
        EXPECT_EQ(rec->mac_count, ports == 2 ? 3 : 1);
        ASSERT_TRUE(rec->mac.has_value());
        EXPECT_EQ(st.eeprom(i), st.programmed(i, *rec->mac));
    }
    expect_disjoint_blocks(records);
    EXPECT_EQ(st.pool().used, 11u * (3 + 1));
}

TEST(LineProgram, ReRunSkipsBoardsHoldingTheirRecordedAddressUnlessAgain) {
    Station st(mixed_boards(4));
    add_range(st, kPoolFirst, kPoolFirst + 0xFF);
    ASSERT_EQ(st.line({"program", "master.raw"}).status, 0);
    std::vector<std::vector<uint8_t>> before;
    for (size_t i = 0; i < 4; ++i) before.push_back(st.eeprom(i));

    auto again = st.line({"program", "master.raw"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("programmed 0, failed 0, skipped 4, left 0"), npos) << again.out;
    EXPECT_EQ(st.records().size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(st.eeprom(i), before[i]) << st.slot(i);
    EXPECT_EQ(st.pool().used, 8u);

    // Board 0 reprogrammed by hand with an address of its own no longer
    // holds its recorded one: it gets a new block; the others stay skipped.
    auto by_hand = st.tool({"-P", "master.raw", "-M", "025f3c900000", "-s", st.slot(0)});
    ASSERT_EQ(by_hand.status, 0) << by_hand.err;
    auto third = st.line({"program", "master.raw"});
    ASSERT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_NE(third.out.find("programmed 1, failed 0, skipped 3, left 0"), npos) << third.out;

    // --again programs a board on record anew; its old block stays used.
    auto forced = st.line({"program", "master.raw", "--again", "--slots", st.slot(1)});
    ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_NE(forced.out.find("programmed 1, failed 0, skipped 0, left 0"), npos) << forced.out;
    const auto records = st.records();
    ASSERT_EQ(records.size(), 6u);
    const auto* rec = last_ok(records, st.slot(1));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(st.eeprom(1), st.programmed(1, *rec->mac));
    expect_disjoint_blocks(records);
    EXPECT_EQ(st.pool().used, 8u + 3u + 1u);
    for (size_t i : {2, 3}) EXPECT_EQ(st.eeprom(i), before[i]) << st.slot(i);
}

// A board is skipped only when the record of its slot on this PC is its
// own: it shows the record's address and its whole EEPROM is the image
// programmed with the record's block. An EEPROM copied onto another board
// (rework), or a board whose content changed, is programmed anew; two
// boards showing one address are flagged.
TEST(LineProgram, OnlyABoardHoldingItsOwnRecordIsSkipped) {
    Station st(mixed_boards(4));
    add_range(st, kPoolFirst, kPoolFirst + 0xFF);
    ASSERT_EQ(st.line({"program", "master.raw"}).status, 0);
    const auto first = st.records();
    // Board 2 (two ports, like board 0) gets board 0's EEPROM; board 1's
    // EEPROM changes in a byte behind the image, its address staying.
    testsupport::write_file(st.dir() / st.boards()[2].eeprom_image, st.eeprom(0));
    auto changed = st.eeprom(1);
    changed[changed.size() - 1] ^= 0x5A;
    testsupport::write_file(st.dir() / st.boards()[1].eeprom_image, changed);
    const auto board3 = st.eeprom(3);

    // By option the run stops at the two boards that show one address.
    auto stop = st.line({"program", "master.raw", "--duplicates", "stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_NE(stop.err.find("the boards in " + st.slot(0) + " and " + st.slot(2) +
                            " show the same address " +
                            format_mac(*last_ok(first, st.slot(0))->mac) + ": no board programmed"),
              npos)
        << stop.err;
    EXPECT_EQ(st.records().size(), 4u);
    EXPECT_EQ(st.eeprom(1), changed);

    auto run = st.line({"program", "master.raw"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("show the same address " + format_mac(*last_ok(first, st.slot(0))->mac) +
                           ": neither is skipped"),
              npos)
        << run.err;
    EXPECT_NE(run.out.find("programmed 3, failed 0, skipped 1, left 0"), npos) << run.out;
    EXPECT_NE(run.out.find(st.slot(3) + ": skipped"), npos) << run.out;
    EXPECT_EQ(st.eeprom(3), board3);
    const auto records = st.records();
    ASSERT_EQ(records.size(), 7u);
    for (size_t i = 0; i < 4; ++i) {
        const auto* rec = last_ok(records, st.slot(i));
        ASSERT_NE(rec, nullptr) << st.slot(i);
        EXPECT_EQ(st.eeprom(i), st.programmed(i, *rec->mac)) << st.slot(i);
    }
    expect_disjoint_blocks(records);

    // An image holding an address of the pool is refused before any board.
    add_range(st, 0x025f3c000000ULL, 0x025f3c0000ffULL);
    auto refused = st.line({"program", "master.raw", "--again"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("holds the address 02:5f:3c:00:00:00, which is in the pool's range"),
              npos)
        << refused.err;
    EXPECT_EQ(st.records().size(), 7u);
}

// The tool's success is not enough: the board must show the block's first
// address at the end. A tool (the real one, its console passed through a
// filter) whose board shows another address fails the board, and its block,
// written, is spoiled.
TEST(LineProgram, ABoardShowingAnotherAddressAfterProgrammingFails) {
    Station st(mixed_boards(1));
    add_range(st, kPoolFirst, kPoolFirst + 0xFF);
    const auto bin = st.dir() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(TALVOLINE_PATH, bin / "talvoline");
    const auto real = std::filesystem::path(TALVOLINE_PATH).parent_path() / "talvovpd";
    const std::string shown = format_mac(kPoolFirst), other = format_mac(kPoolFirst + 0x99);
    {
        std::ofstream tool(bin / "talvovpd");
        tool << "#!/bin/bash\nset -o pipefail\n'" << real.string()
             << "' \"$@\" | sed -u 's/MAC Addr= " << shown << "/MAC Addr= " << other << "/'\n";
    }
    std::filesystem::permissions(bin / "talvovpd", std::filesystem::perms::owner_all);
    auto run = st.line_with((bin / "talvoline").string(), {"program", "master.raw"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("programmed 0, failed 1"), npos) << run.out;
    const auto records = st.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result, "failed");
    EXPECT_EQ(records[0].error, "the board shows " + other + " after programming, not " + shown);
    const auto pool = st.pool();
    EXPECT_EQ(pool.used, 0u);
    EXPECT_EQ(pool.spoiled, 3u);
}

TEST(LineProgram, ExhaustedPoolLeavesTheRestUntouchedAndSaysHowMany) {
    Station st(mixed_boards(6));
    // Four addresses: the two-port board on 02 takes three, the one-port
    // board on 03 the last; nothing is left for the four others.
    add_range(st, kPoolFirst, kPoolFirst + 3);
    auto run = st.line({"program", "master.raw"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("talvoline: the pool is exhausted: 4 boards left untouched"), npos)
        << run.err;
    // The warning comes before the first board: 4 free then.
    EXPECT_NE(run.err.find("talvoline: warning: 4 free addresses left in the pool (below 100)"),
              npos)
        << run.err;
    EXPECT_NE(run.out.find("programmed 2, failed 0, skipped 0, left 4"), npos) << run.out;
    for (size_t i = 2; i < 6; ++i) EXPECT_TRUE(blank(st.eeprom(i))) << st.slot(i);
    const auto records = st.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(*last_ok(records, st.slot(0))->mac, kPoolFirst);
    EXPECT_EQ(*last_ok(records, st.slot(1))->mac, kPoolFirst + 3);
    EXPECT_EQ(st.pool().free, 0u);

    // --low 0: an empty pool is not below it; still exit 1 for the boards left.
    auto quiet = st.line({"program", "master.raw", "--low", "0"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err.find("warning"), npos) << quiet.err;
    EXPECT_NE(quiet.err.find("4 boards left untouched"), npos) << quiet.err;
}

TEST(LineProgram, ABoardFailingBeforeItsFirstWriteReleasesItsBlockOneFailingLaterSpoilsIt) {
    auto boards = mixed_boards(5);
    boards[1].no_eeprom = true;        // sizing fails: nothing written
    boards[2].flip = {{0x240, 0x01}};  // programming's read-back differs
    boards[4].bars = {"io"};           // no register window to read the ports from
    Station st(boards);
    add_range(st, kPoolFirst, kPoolFirst + 0xFF);
    auto run = st.line({"program", "master.raw"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("programmed 2, failed 3, skipped 0, left 0"), npos) << run.out;

    const auto records = st.records();
    ASSERT_EQ(records.size(), 5u);
    const auto* unread = &records[0];
    for (const auto& r : records)
        if (r.slot == st.slot(4)) unread = &r;
    EXPECT_EQ(unread->slot, st.slot(4));
    EXPECT_EQ(unread->result, "failed");
    EXPECT_NE(unread->error.find("cannot be read"), npos) << unread->error;
    EXPECT_FALSE(unread->mac.has_value());
    EXPECT_TRUE(blank(st.eeprom(4)));
    const talvoline::BoardRecord *released = nullptr, *spoiled = nullptr;
    for (const auto& r : records) {
        if (r.slot == st.slot(1)) released = &r;
        if (r.slot == st.slot(2)) spoiled = &r;
    }
    ASSERT_NE(released, nullptr);
    ASSERT_NE(spoiled, nullptr);
    EXPECT_EQ(released->result, "failed");
    EXPECT_NE(released->error.find("ERROR 003"), npos) << released->error;
    EXPECT_FALSE(released->mac.has_value());  // its block went back to the pool
    EXPECT_EQ(spoiled->result, "failed");
    EXPECT_NE(spoiled->error.find("ERROR 017"), npos) << spoiled->error;
    ASSERT_TRUE(spoiled->mac.has_value());
    EXPECT_EQ(spoiled->mac_count, 3);

    const auto pool = st.pool();
    EXPECT_EQ(pool.used, 3u + 1u);
    EXPECT_EQ(pool.reserved, 0u);
    ASSERT_EQ(pool.spoiled_addresses.size(), 3u);
    EXPECT_EQ(pool.spoiled_addresses[0], *spoiled->mac);
    EXPECT_EQ(pool.free, 256u - 4u - 3u);
    // The two good boards are programmed all the same.
    for (size_t i : {0, 3}) {
        const auto* ok = last_ok(records, st.slot(i));
        ASSERT_NE(ok, nullptr) << st.slot(i);
        EXPECT_EQ(st.eeprom(i), st.programmed(i, *ok->mac));
    }
    // A later run gives the released addresses again, never the spoiled ones.
    st.line({"program", "master.raw", "--slots", st.slot(1)});
    EXPECT_EQ(st.pool().spoiled, 3u);
}

TEST(LineProgram, JobsBoundTheBoardsInFlight) {
    Station st(mixed_boards(5, 200, 20));
    add_range(st, kPoolFirst, kPoolFirst + 0xFF);
    auto run = st.line({"program", "master.raw", "--jobs", "2", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    int in_flight = 0, most = 0, done = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        auto e = nlohmann::json::parse(line);
        if (e["event"] == "reserved") most = std::max(most, ++in_flight);
        if (e["event"] == "done") {
            --in_flight;
            ++done;
            EXPECT_EQ(e["result"], "ok") << line;
        }
    }
    EXPECT_EQ(most, 2);
    EXPECT_EQ(done, 5);
    expect_disjoint_blocks(st.records());
}

}  // namespace
}  // namespace linetest
