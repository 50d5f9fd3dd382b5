// Texts of the production log: station names checked where they are given,
// and whatever bytes the log holds written safely as JSON, CSV and a table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tests/e2e/line/line_fixture.h"

namespace linetest {
namespace {

constexpr auto npos = std::string::npos;

void sql(const std::string& db, const std::string& statement) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, &error);
    std::string why = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

TEST(LineLogText, StationNamesAreCheckedWhereTheyAreGiven) {
    Station st(mixed_boards(1));
    ASSERT_EQ(st.line({"pool", "add", "025f3c100000", "025f3c1000ff"}).status, 0);
    std::string umlauts;
    for (int i = 0; i < 64; ++i) umlauts += "\xc3\xa4";  // 64 characters, 128 bytes
    const std::pair<std::string, const char*> refused[] = {
        {"bad\xff", "must be UTF-8"},
        {"bad\xc0\xaf", "must be UTF-8"},  // an overlong '/'
        {"", "cannot be empty"},
        {std::string(65, 'a'), "at most 64 characters"},
        {umlauts + "a", "at most 64 characters"},
        {"line\t1", "printable characters only"},
        {"line\x1b[2J", "printable characters only"},
        {"line\xc2\x9b"
         "1",
         "printable characters only"},  // C1 control
        {"abc\xe2\x80\xae"
         "fed",
         "printable characters only"},  // direction override
    };
    for (const auto& [name, says] : refused) {
        SCOPED_TRACE(name);
        auto r = st.line({"program", "master.raw", "--station", name});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(says), npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(st.records().empty());
    EXPECT_TRUE(st.eeprom(0).empty() || std::all_of(st.eeprom(0).begin(), st.eeprom(0).end(),
                                                    [](uint8_t b) { return b == 0xFF; }));
    auto ok = st.line({"program", "master.raw", "--station", umlauts});
    ASSERT_EQ(ok.status, 0) << ok.err;
    ASSERT_EQ(st.records().size(), 1u);
    EXPECT_EQ(st.records()[0].station, umlauts);
}

// A log written by anything: bytes that are not UTF-8, control characters
// and cells a spreadsheet would run as formulas.
TEST(LineLogText, AnyStoredBytesAreWrittenSafelyAsJsonCsvAndTable) {
    Station st(mixed_boards(1));
    ASSERT_EQ(st.line({"pool", "add", "025f3c100000", "025f3c1000ff"}).status, 0);
    ASSERT_EQ(st.line({"program", "master.raw", "--station", "line-1"}).status, 0);
    sql(st.db(),
        "UPDATE boards SET station = CAST(X'626164FF' AS TEXT), "
        "error = '=HYPERLINK(\"x\")' || char(27) || '[31m', serial = '+1-2', "
        "chip = '@chip'");

    auto json = st.line({"boards", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto records = nlohmann::json::parse(json.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["station"], "bad\xef\xbf\xbd");
    EXPECT_EQ(records[0]["error"], "=HYPERLINK(\"x\")\x1b[31m");  // escaped as \u001b in the text
    EXPECT_EQ(json.out.find('\x1b'), npos);

    auto csv = st.line({"boards", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::string row = csv.out.substr(csv.out.find("\r\n") + 2);
    EXPECT_EQ(row.rfind("bad\xef\xbf\xbd,", 0), 0u) << row;
    EXPECT_NE(row.find(",'@chip,"), npos) << row;
    EXPECT_NE(row.find(",'+1-2,"), npos) << row;
    EXPECT_NE(row.find(",\"'=HYPERLINK(\"\"x\"\")\x1b[31m\"\r\n"), npos) << row;

    auto table = st.line({"boards"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("bad\\xff "), npos) << table.out;
    EXPECT_NE(table.out.find("=HYPERLINK(\"x\")\\x1b[31m\n"), npos) << table.out;
    EXPECT_EQ(table.out.find('\x1b'), npos);
    EXPECT_EQ(table.out.find('\xff'), npos);

    // The database's own name, a SQLite path of any bytes.
    const std::string odd = (st.dir() / "line\xff.db").string();
    auto pool = st.line({"--db", odd, "pool", "--json"});
    ASSERT_EQ(pool.status, 0) << pool.err;
    EXPECT_EQ(nlohmann::json::parse(pool.out)["database"],
              (st.dir() / "line\xef\xbf\xbd.db").string());
    auto pool_text = st.line({"--db", odd, "pool"});
    EXPECT_NE(pool_text.out.find("line\\xff.db\n"), npos) << pool_text.out;
}

// A tool whose error line is not UTF-8 (a file name of any bytes in it): the
// JSON stream shows it with U+FFFD and the run ends with its summary, the
// board failed, its block released and the line on record as it came.
TEST(LineLogText, AToolErrorLineThatIsNotUtf8ReachesTheJsonStreamReplaced) {
    Station st(mixed_boards(1));
    ASSERT_EQ(st.line({"pool", "add", "025f3c100000", "025f3c1000ff"}).status, 0);
    const auto bin = st.dir() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(TALVOLINE_PATH, bin / "talvoline");
    const std::string error =
        "ERROR 052: cannot open /dev/vpd\xff\xfe"
        "0";
    {
        std::ofstream tool(bin / "talvovpd");
        tool << "#!/bin/bash\nprintf 'ERROR 052: cannot open /dev/vpd\\xff\\xfe0\\n' >&2\nexit 1\n";
    }
    std::filesystem::permissions(bin / "talvovpd", std::filesystem::perms::owner_all);
    auto run = st.line_with((bin / "talvoline").string(), {"program", "master.raw", "--json"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    std::optional<nlohmann::json> done, summary;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        auto e = nlohmann::json::parse(line);  // every line is JSON
        if (e["event"] == "done") done = e;
        if (e["event"] == "summary") summary = e;
    }
    ASSERT_TRUE(done && summary) << run.out << run.err;
    EXPECT_EQ((*done)["result"], "failed");
    EXPECT_EQ((*done)["error"],
              "ERROR 052: cannot open /dev/vpd\xef\xbf\xbd\xef\xbf\xbd"
              "0");
    EXPECT_EQ((*summary)["failed"], 1);
    const auto records = st.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, error);
    EXPECT_EQ(st.pool().free, 256u);
}

}  // namespace
}  // namespace linetest
