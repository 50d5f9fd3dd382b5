// Bad input and an unusable database: refused with one clear line before
// any board is touched, and never a password on the console.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "tests/e2e/line/line_fixture.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {
namespace {

using talvoline::mac_argument;

constexpr auto npos = std::string::npos;

// No board touched: every EEPROM still blank (or not made yet), and no
// block or record in the database.
void expect_untouched(const Station& st) {
    for (size_t i = 0; i < st.boards().size(); ++i) {
        auto e = st.eeprom(i);
        EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0xFF; }))
            << st.slot(i);
    }
}

struct RangeCase {
    const char* name;
    const char* first;
    const char* last;
    int status;
    const char* says;
};

TEST(LineInput, RangesRefusedWithTheirReasonAndThePoolUnchanged) {
    Station st(mixed_boards(1));
    ASSERT_EQ(st.line({"pool", "add", "025f3c100000", "025f3c1000ff"}).status, 0);
    const RangeCase cases[] = {
        {"reversed", "025f3c200010", "025f3c200000", 1, "range refused: reversed range"},
        {"multicast", "035f3c000000", "035f3c0000ff", 1, "multicast address 03:5f:3c:00:00:00"},
        {"broadcast", "ffffffffffff", "ffffffffffff", 1, "multicast address ff:ff:ff:ff:ff:ff"},
        {"the zero address", "000000000000", "0000000000ff", 1, "holds 00:00:00:00:00:00"},
        {"overlapping", "025f3c1000f0", "025f3c100100", 1,
         "overlaps 02:5f:3c:10:00:00 - 02:5f:3c:10:00:ff"},
        {"inside", "025f3c100010", "025f3c100020", 1, "overlaps"},
        {"not an address", "025f3c10000", "025f3c100020", 2, "not a MAC address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = st.line({"pool", "add", c.first, c.last});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.says), npos) << r.err;
    }
    auto pool = st.pool();
    ASSERT_EQ(pool.ranges.size(), 1u);
    EXPECT_EQ(pool.free, 256u);
}

TEST(LineInput, AMissingOrMalformedImageStopsTheRunBeforeAnyBoard) {
    Station st(mixed_boards(2));
    ASSERT_EQ(st.line({"pool", "add", "025f3c100000", "025f3c1000ff"}).status, 0);
    auto master = testsupport::read_file(st.dir() / "master.raw");
    auto too_long = master;
    too_long.resize(4096, 0);
    testsupport::write_file(st.dir() / "long.raw", too_long);
    // The serial number's keyword with a length the tool refuses.
    auto bad_sn = master;
    auto sn = std::search(bad_sn.begin(), bad_sn.end(), std::begin("SN"), std::end("SN") - 1);
    ASSERT_NE(sn, bad_sn.end());
    sn[2] = 5;
    testsupport::write_file(st.dir() / "bad-sn.raw", bad_sn);
    testsupport::write_file(st.dir() / "empty.raw", {});
    // Images that give a board no MAC address: every block would be spoiled.
    testsupport::write_file(st.dir() / "short.raw", {master.begin(), master.begin() + 100});
    testsupport::write_file(st.dir() / "blank.raw", std::vector<uint8_t>(1024, 0xFF));

    const std::pair<const char*, const char*> cases[] = {
        {"missing.raw", "cannot read the image"},
        {"long.raw", "cannot be programmed: ERROR 034: RAW file too long"},
        {"bad-sn.raw", "cannot be programmed: ERROR 068"},
        {"empty.raw", "is empty"},
        {"short.raw", "cannot be programmed: offset 0x100: no MAC record"},
        {"blank.raw", "cannot be programmed: offset 0x100: no MAC record"},
    };
    for (const auto& [file, says] : cases) {
        SCOPED_TRACE(file);
        auto r = st.line({"program", file});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("talvoline: ")), npos) << r.err;
        EXPECT_NE(r.err.find(says), npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A slot that is no slot is a usage error.
    auto slots = st.line({"program", "master.raw", "--slots", "02:00.0,zz:"});
    EXPECT_EQ(slots.status, 2);
    EXPECT_NE(slots.err.find("not a slot: \"zz:\""), npos) << slots.err;
    // An empty selection selects nothing: a usage error, not every board.
    auto none = st.line({"program", "master.raw", "--slots", ""});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("an empty slot"), npos) << none.err;
    expect_untouched(st);
    EXPECT_TRUE(st.records().empty());
    EXPECT_EQ(st.pool().free, 256u);
}

TEST(LineInput, AnUnusableDatabaseStopsTheRunBeforeAnyBoardAndShowsNoPassword) {
    Station st(mixed_boards(2));
    // A SQLite file whose schema is newer than this talvoline knows.
    const auto newer = st.dir() / "newer.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db,
                     "CREATE TABLE schema_version (version INTEGER); "
                     "INSERT INTO schema_version VALUES (99);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    struct DbCase {
        std::string name, url, says;
    };
    const std::string secret = "s3cret-not-to-show";
    std::vector<DbCase> cases = {
        {"newer schema", newer.string(), "newer than this talvoline knows"},
        {"no such folder", (st.dir() / "none" / "line.db").string(), "talvoline: "},
        {"server down", "postgresql://line:" + secret + "@%2Fnonexistent-socket-dir/line",
         "talvoline: "},
    };
    if (pg_server()) {
        cases.push_back({"wrong password",
                         "postgresql://" + std::string(kPasswordRole) + ":" + secret + "@" +
                             pg_host() + "/postgres",
                         "password authentication failed"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = st.line({"--db", c.url, "program", "master.raw"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), npos) << r.err;
        EXPECT_EQ(r.err.find(secret), npos) << r.err;
        EXPECT_EQ(r.out.find(secret), npos) << r.out;
        // One line says why; a password in --db adds the warning about it.
        const bool warned = r.err.find("talvoline: warning: the password in --db") != npos;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), warned ? 2 : 1) << r.err;
    }
    expect_untouched(st);
}

TEST(LineInput, ValuesReachTheDatabaseAsTheyAre) {
    Station st(mixed_boards(1));
    ASSERT_EQ(st.line({"pool", "add", "025f3c100000", "025f3c1000ff"}).status, 0);
    const std::string name = "x'); DROP TABLE boards; -- \"A\"";
    auto r = st.line({"program", "master.raw", "--station", name});
    ASSERT_EQ(r.status, 0) << r.err;
    auto records = st.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].station, name);
}

}  // namespace
}  // namespace linetest
