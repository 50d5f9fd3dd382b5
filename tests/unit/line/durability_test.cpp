// What the store's writes rest on, on both backends: a migration is one
// transaction (a failing one leaves the database as it was, concurrent first
// starts migrate once), and a reservation is on disk when reserve() returns.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "line/store/pg_module.h"
#include "line/store/store.h"
#include "tests/support/machine_builder.h"
#include "tests/unit/line/line_test_db.h"

namespace talvoline {
namespace {

constexpr Mac kBase = 0x025f3c000000ULL;

// A connection that passes everything to the backend's and records the
// transactions, each commit with the flush level in force as it commits.
class RecordingConnection : public SqlConnection {
public:
    RecordingConnection(std::unique_ptr<SqlConnection> db, std::vector<std::string>& log)
        : db_(std::move(db)), log_(log) {}

    std::vector<SqlRow> query(const std::string& sql,
                              const std::vector<SqlValue>& params) override {
        return db_->query(sql, params);
    }
    void exec_script(const std::string& sql) override { db_->exec_script(sql); }
    void begin_write() override {
        log_.push_back("begin");
        db_->begin_write();
    }
    void begin_lazy_write() override {
        log_.push_back("begin lazy");
        db_->begin_lazy_write();
    }
    void commit() override {
        const bool sqlite = std::string(dialect()) == "sqlite";
        auto level = db_->query(sqlite ? "PRAGMA synchronous" : "SHOW synchronous_commit", {});
        log_.push_back("commit " + level.at(0).at(0).value_or("?"));
        db_->commit();
    }
    void rollback() override {
        log_.push_back("rollback");
        db_->rollback();
    }
    const char* dialect() const override { return db_->dialect(); }

private:
    std::unique_ptr<SqlConnection> db_;
    std::vector<std::string>& log_;
};

// A commit that returns once its changes are on disk (SQLite FULL or EXTRA
// in WAL mode; PostgreSQL anything but off).
bool durable_commit(const std::string& entry) {
    static const std::set<std::string> durable = {
        "commit 2",           "commit 3", "commit on", "commit local", "commit remote_write",
        "commit remote_apply"};
    return durable.count(entry) != 0;
}

class StoreDurability : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql") {
            if (!linetest::pg_server()) GTEST_SKIP() << linetest::kPgUrlVariable << " not set";
            db_ = linetest::pg_url(linetest::create_pg_database());
        } else {
            db_ = (dir_.path() / "line.db").string();
        }
    }

    std::unique_ptr<SqlConnection> raw() {
        return GetParam() == "postgresql" ? open_postgresql(describe_postgresql(db_))
                                          : open_sqlite(db_);
    }

    std::vector<std::string> tables() {
        auto rows = raw()->query(GetParam() == "postgresql"
                                     ? "SELECT table_name FROM information_schema.tables "
                                       "WHERE table_schema = 'public' ORDER BY 1"
                                     : "SELECT name FROM sqlite_master WHERE type = 'table' "
                                       "AND name NOT LIKE 'sqlite_%' ORDER BY 1",
                                 {});
        std::vector<std::string> names;
        for (const auto& r : rows) names.push_back(r.at(0).value_or(""));
        return names;
    }

    testsupport::TempDir dir_;
    std::string db_;
};

TEST_P(StoreDurability, AFailingMigrationLeavesTheDatabaseAsItWas) {
    // A table of the first migration's last statements is there already: the
    // migration fails after it has created the tables before it.
    raw()->exec_script("CREATE TABLE boards (x INTEGER)");
    try {
        Store::open(db_);
        FAIL() << "the migration did not fail";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("boards"), std::string::npos) << e.what();
    }
    EXPECT_EQ(tables(), std::vector<std::string>{"boards"});
}

TEST_P(StoreDurability, ConcurrentFirstStartsMigrateOnce) {
    constexpr int kStarts = 8;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> kids;
    for (int i = 0; i < kStarts; ++i) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            close(out[0]);
            char c;
            (void)!read(gate[0], &c, 1);  // all start when the gate closes
            std::string said;
            try {
                said = "version " + std::to_string(Store::open(db_)->schema_version());
            } catch (const std::exception& e) {
                said = std::string("error: ") + e.what();
            }
            (void)!write(out[1], said.data(), said.size());
            _exit(0);
        }
        close(out[1]);
        kids.emplace_back(pid, out[0]);
    }
    close(gate[0]);
    close(gate[1]);
    const std::string expected =
        "version " + std::to_string(Store::known_schema_version(
                         GetParam() == "postgresql" ? "postgresql" : "sqlite"));
    for (auto [pid, fd] : kids) {
        std::string said;
        char buf[512];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            said.append(buf, static_cast<size_t>(n));
        close(fd);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(said, expected);
    }
}

TEST_P(StoreDurability, AReservationIsOnDiskWhenReserveReturns) {
    std::vector<std::string> log;
    auto conn = std::make_unique<RecordingConnection>(raw(), log);
    auto store = Store::open(std::move(conn), db_);
    store->add_range(kBase, kBase + 0xFF);
    // The registration's commit does not wait for the disk; the
    // reservations after it must.
    store->register_station("bench-1");
    const std::vector<std::pair<const char*, std::function<bool()>>> reservations = {
        {"reserve", [&] { return store->reserve("02:00.0", 3).has_value(); }},
        {"reserve_blocks",
         [&] {
             auto blocks = store->reserve_blocks({{"03:00.0", 1}, {"04:00.0", 3}});
             return blocks.size() == 2 && blocks[0] && blocks[1];
         }},
    };
    for (const auto& [name, reserve] : reservations) {
        SCOPED_TRACE(name);
        log.clear();
        ASSERT_TRUE(reserve());
        ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
        EXPECT_EQ(log[0], "begin");
        EXPECT_TRUE(durable_commit(log[1])) << log[1];
    }
    // Committed, not left in an open transaction: another connection sees them.
    EXPECT_EQ(Store::open(db_)->pool_status().reserved, 7u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreDurability, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace talvoline
