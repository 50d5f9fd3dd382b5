// SQLite backend of the SQL layer: one database file, WAL journal, write
// transactions that take the lock at once and wait for it up to a busy
// timeout, so that several stations on one file take turns instead of failing.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "line/store/sql.h"

namespace talvoline {
namespace {

constexpr int kBusyTimeoutMs = 30000;   // how long a writer waits for another
constexpr int kBusyRetryMs = 5;         // between tries of the switch to WAL
constexpr int kPrimaryCodeMask = 0xFF;  // an extended result code's primary code

class SqliteConnection : public SqlConnection {
public:
    explicit SqliteConnection(const std::string& path) : path_(path) {
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError("cannot open database " + path_ + ": " + why);
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db_, 1);
        try {
            // A file that is not a database shows here, on its first read.
            auto mode = switch_to_wal();
            if (mode.empty() || !mode[0][0] || *mode[0][0] != "wal")
                throw StoreError(path_ + ": WAL journal refused");
            query("PRAGMA foreign_keys=ON", {});
            // Every commit on disk before it returns: a block reserved, or
            // marked used, must survive a power cut, or its addresses could
            // be given to a second board.
            query("PRAGMA synchronous=FULL", {});
        } catch (const StoreError& e) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError(std::string("cannot open database ") + e.what());
        }
    }
    ~SqliteConnection() override { sqlite3_close(db_); }

    std::vector<SqlRow> query(const std::string& sql,
                              const std::vector<SqlValue>& params) override {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) fail();
        Statement guard{stmt};
        if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size()))
            throw StoreError("internal error: parameter count mismatch in: " + sql);
        for (size_t i = 0; i < params.size(); ++i) bind(stmt, static_cast<int>(i + 1), params[i]);
        std::vector<SqlRow> rows;
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail();
            int n = sqlite3_column_count(stmt);
            SqlRow row(static_cast<size_t>(n));
            for (int c = 0; c < n; ++c) {
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
                auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                row[static_cast<size_t>(c)] = std::string(text ? text : "");
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void exec_script(const std::string& sql) override {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string why = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw StoreError(path_ + ": " + why);
        }
    }

    void begin_write() override { query("BEGIN IMMEDIATE", {}); }
    // In WAL mode, synchronous=NORMAL appends the commit to the log without
    // waiting for the disk; the next FULL commit flushes the log with it. The
    // level cannot change inside a transaction, so it is set around it.
    void begin_lazy_write() override {
        query("PRAGMA synchronous=NORMAL", {});
        lazy_ = true;
        try {
            begin_write();
        } catch (const StoreError&) {
            end_lazy();
            throw;
        }
    }
    void commit() override {
        try {
            query("COMMIT", {});
        } catch (const StoreError&) {
            end_lazy();
            throw;
        }
        end_lazy();
    }
    void rollback() override {
        try {
            query("ROLLBACK", {});
        } catch (const StoreError&) {
            end_lazy();
            throw;
        }
        end_lazy();
    }
    const char* dialect() const override { return "sqlite"; }

private:
    struct Statement {
        sqlite3_stmt* stmt;
        ~Statement() { sqlite3_finalize(stmt); }
    };

    void bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(value)) {
            rc = sqlite3_bind_null(stmt, index);
        } else if (auto* number = std::get_if<std::int64_t>(&value)) {
            rc = sqlite3_bind_int64(stmt, index, *number);
        } else {
            const auto& text = std::get<std::string>(value);
            rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) fail();
    }

    // The switch to WAL needs the file to itself, and SQLite answers "busy"
    // at once, without its busy handler, while another connection holds a
    // lock (several first starts on a new file): it is tried again until the
    // busy timeout.
    std::vector<SqlRow> switch_to_wal() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            try {
                return query("PRAGMA journal_mode=WAL", {});
            } catch (const StoreError&) {
                if ((sqlite3_errcode(db_) & kPrimaryCodeMask) != SQLITE_BUSY ||
                    std::chrono::steady_clock::now() > deadline)
                    throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryMs));
        }
    }

    // Back to durable commits after a lazy transaction.
    void end_lazy() {
        if (!lazy_) return;
        lazy_ = false;
        query("PRAGMA synchronous=FULL", {});
    }

    [[noreturn]] void fail() { throw StoreError(path_ + ": " + sqlite3_errmsg(db_)); }

    std::string path_;
    sqlite3* db_ = nullptr;
    bool lazy_ = false;  // inside a begin_lazy_write() transaction
};

}  // namespace

std::unique_ptr<SqlConnection> open_sqlite(const std::string& path) {
    return std::make_unique<SqliteConnection>(path);
}

}  // namespace talvoline
