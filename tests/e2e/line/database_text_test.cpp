// The database text as the user gives it: which kind of database it names,
// and passwords that never show, in `pool`, `pool --json`, an error or the
// process list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/e2e/line/line_fixture.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {
namespace {

constexpr auto npos = std::string::npos;
// A password with the characters that URLs treat specially; its two halves
// must never show, whole or cut.
constexpr const char* kSecretStart = "Zq7";
constexpr const char* kSecretEnd = "x9W";
const std::string kSecret = std::string(kSecretStart) + "?" + kSecretEnd;
constexpr const char* kWarning = "talvoline: warning: the password in --db";

void expect_no_secret(const testsupport::RunResult& r) {
    for (const char* piece : {kSecretStart, kSecretEnd}) {
        EXPECT_EQ(r.out.find(piece), npos) << r.out;
        EXPECT_EQ(r.err.find(piece), npos) << r.err;
    }
}

std::set<std::string> folder_entries(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// The socket folder of the test server, decoded (keyword strings take it so).
std::string pg_socket_folder() {
    std::string host = pg_host(), out;
    for (size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size()) {
            out += static_cast<char>(std::stoi(host.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += host[i];
        }
    }
    return out;
}

// Refused before anything is opened: a usage error, no file made for it.
TEST(LineDatabaseText, FormsThatNameNoDatabaseAreRefusedUnseen) {
    Station st(mixed_boards(1));
    const auto before = folder_entries(st.dir());
    struct Case {
        std::string db;
        int status;
        const char* says;
    };
    const std::string pw = kSecret;
    const Case cases[] = {
        {"mysql://u:" + pw + "@h/line", 2, "unknown database scheme \"mysql://\""},
        {"postgresql://u:Zq7/x9W@h/line", 2, "after its user part"},
        {"postgresql://u:Zq7@x9W@h/line", 2, "after its user part"},
        {"host=h password=Zq7 x9W", 2, "not one libpq can read"},
        {"POSTGRESQL://u:" + pw + "@%2Fnonexistent-socket-dir/line", 1,
         "cannot connect to postgresql://u@%2Fnonexistent-socket-dir/line: "},
        {"host=/nonexistent-socket-dir dbname=line password=" + std::string(kSecretStart) +
             kSecretEnd,
         1, "cannot connect to dbname=line host=/nonexistent-socket-dir: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        for (const char* command : {"pool", "boards"}) {
            auto r = st.line({"--db", c.db, command});
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.says), npos) << r.err;
            EXPECT_EQ(r.out, "");
            expect_no_secret(r);
        }
    }
    EXPECT_EQ(folder_entries(st.dir()), before);  // no SQLite file of any such name
}

TEST(LineDatabaseText, PostgreSqlUrlsAndKeywordStringsShowNoPassword) {
    if (!pg_server()) GTEST_SKIP() << kPgUrlVariable << " not set";
    Station st(mixed_boards(1));
    const std::string name = create_pg_database();
    const std::string shown = "postgresql://postgres@" + pg_host() + "/" + name;
    const std::string keywords_shown =
        "user=postgres dbname=" + name + " host=" + pg_socket_folder();
    struct Case {
        std::string db;
        std::string display;
        bool warned;
    };
    // The test server trusts local connections: the password is carried, never checked.
    const Case cases[] = {
        {"postgresql://postgres:" + kSecret + "@" + pg_host() + "/" + name, shown, true},
        {"POSTGRESQL://postgres:" + kSecret + "@" + pg_host() + "/" + name, shown, true},
        {"postgres://postgres@" + pg_host() + "/" + name + "?password=" + kSecretStart,
         "postgres://postgres@" + pg_host() + "/" + name, true},
        {"host=" + pg_socket_folder() + " user=postgres dbname=" + name + " password='" + kSecret +
             " '",
         keywords_shown, true},
        {"host=" + pg_socket_folder() + " user=postgres dbname=" + name, keywords_shown, false},
    };
    const auto before = folder_entries(st.dir());
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        if (first) {
            auto add = st.line({"--db", c.db, "pool", "add", "025f3c100000", "025f3c1000ff"});
            EXPECT_EQ(add.status, 0) << add.err;
            expect_no_secret(add);
            first = false;
        }
        auto text = st.line({"--db", c.db, "pool"});
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("pool of " + c.display + "\n"), npos) << text.out;
        EXPECT_NE(text.out.find("free 256"), npos) << text.out;
        EXPECT_EQ(text.err.find(kWarning) != npos, c.warned) << text.err;
        expect_no_secret(text);

        auto json = st.line({"--db", c.db, "pool", "--json"});
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(nlohmann::json::parse(json.out).value("database", ""), c.display);
        expect_no_secret(json);

        // A failure of the server's own: its message, with no password.
        std::string missing = c.db;
        missing.replace(missing.find(name), name.size(), name + "_gone");
        auto gone = st.line({"--db", missing, "boards"});
        EXPECT_EQ(gone.status, 1);
        EXPECT_NE(gone.err.find("does not exist"), npos) << gone.err;
        expect_no_secret(gone);
    }
    // Through the environment the password is not on the command line: no warning.
    testsupport::RunOptions options;
    options.cwd = st.dir();
    options.env["TALVOLINE_DB"] = cases[0].db;
    auto env = testsupport::run_program(TALVOLINE_PATH, {"pool"}, options);
    EXPECT_EQ(env.status, 0) << env.err;
    EXPECT_EQ(env.err.find(kWarning), npos) << env.err;
    expect_no_secret(env);
    EXPECT_EQ(folder_entries(st.dir()), before);
}

// `ps` shows what the station's argument list holds while it runs.
TEST(LineDatabaseText, ARunningStationsArgumentListHoldsNoPassword) {
    if (!pg_server()) GTEST_SKIP() << kPgUrlVariable << " not set";
    const std::string name = create_pg_database();
    const std::string db = "postgresql://postgres:" + kSecret + "@" + pg_host() + "/" + name;
    Station st(mixed_boards(2, 3000, 300), db, true);
    ASSERT_EQ(st.line({"pool", "add", "025f3c100000", "025f3c1000ff"}).status, 0);
    pid_t pid = st.start_line({"program", "master.raw", "--json"}, "run.jsonl");
    ASSERT_GT(pid, 0);
    // Once a board is reserved the database is open and the list rewritten.
    std::string cmdline;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream run(st.dir() / "run.jsonl");
        std::stringstream text;
        text << run.rdbuf();
        if (text.str().find("\"reserved\"") != npos) {
            std::ifstream proc("/proc/" + std::to_string(pid) + "/cmdline");
            std::stringstream raw;
            raw << proc.rdbuf();
            cmdline = raw.str();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_FALSE(cmdline.empty()) << "the station never reserved a block";
    EXPECT_EQ(cmdline.find(kSecretStart), npos);
    EXPECT_EQ(cmdline.find(kSecretEnd), npos);
    EXPECT_NE(cmdline.find("postgresql://postgres@" + pg_host() + "/" + name), npos);
    EXPECT_NE(cmdline.find(std::string("program") + '\0' + "master.raw"), npos);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The PostgreSQL module: a SQLite run needs none, a PostgreSQL run finds it
// where the installation puts it, or says what is missing.
TEST(LineDatabaseText, OnlyAPostgreSqlDatabaseLoadsThePostgreSqlModule) {
    Station st(mixed_boards(1));
    const auto bin = st.dir() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(TALVOLINE_PATH, bin / "talvoline");
    testsupport::RunOptions options;
    options.cwd = st.dir();
    const std::string program = (bin / "talvoline").string();
    const std::string pg = "postgresql://line@%2Fnonexistent-socket-dir/line";

    // The dynamic linker names every library it loads.
    testsupport::RunOptions traced = options;
    traced.env["LD_DEBUG"] = "libs";
    auto sqlite = testsupport::run_program(program, {"--db", "line.db", "pool"}, traced);
    EXPECT_EQ(sqlite.status, 0) << sqlite.err;
    EXPECT_NE(sqlite.out.find("pool of line.db"), npos) << sqlite.out;
    EXPECT_NE(sqlite.err.find("libsqlite3"), npos) << sqlite.err;
    EXPECT_EQ(sqlite.err.find("libpq"), npos) << sqlite.err;
    auto missing = testsupport::run_program(program, {"--db", pg, "pool"}, options);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("PostgreSQL support (talvoline-postgresql.so) not found"), npos)
        << missing.err;

    const auto installed = bin / TALVOLINE_MODULE_DIR;
    std::filesystem::create_directories(installed);
    std::filesystem::copy_file(TALVOLINE_MODULE_PATH, installed / "talvoline-postgresql.so");
    auto found = testsupport::run_program(program, {"--db", pg, "pool"}, traced);
    EXPECT_EQ(found.status, 1);
    EXPECT_NE(found.err.find("libpq"), npos);
    EXPECT_NE(found.err.find("cannot connect to " + pg + ": "), npos) << found.err;
    if (pg_server()) {
        const std::string db = pg_url(create_pg_database());
        auto served = testsupport::run_program(program, {"--db", db, "pool"}, options);
        EXPECT_EQ(served.status, 0) << served.err;
    }
}

}  // namespace
}  // namespace linetest
