// The small SQL layer under the store: one connection to one database, with
// statements that take every value as a bound parameter. The pool rules are
// written once on top of it (store.cpp); each backend implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace talvoline {

// A failure of the database. The text is one line and never holds a password.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bound parameter: NULL, a 64-bit integer or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string>;

// A result row; NULL columns are nullopt, every other value as text.
using SqlRow = std::vector<std::optional<std::string>>;

class SqlConnection {
public:
    virtual ~SqlConnection() = default;

    // Runs one statement. Placeholders are written `?` in both dialects (the
    // PostgreSQL backend numbers them); there are exactly as many as values.
    virtual std::vector<SqlRow> query(const std::string& sql,
                                      const std::vector<SqlValue>& params = {}) = 0;

    // Runs a script of several statements without parameters (migrations).
    virtual void exec_script(const std::string& sql) = 0;

    // A transaction that takes the database's write lock at once (SQLite:
    // BEGIN IMMEDIATE, waiting up to the busy timeout; PostgreSQL: BEGIN).
    virtual void begin_write() = 0;
    // The same, for a transaction whose commit returns before it reaches the
    // disk. Both databases log commits in order, so it becomes durable with
    // the next ordinary commit and is lost only with a crash of the system
    // before that: for changes the pool's rules do not rest on (a station's
    // registration, before it has reserved anything, and its end), whose loss
    // costs nothing but whose flush costs a wait for the disk.
    virtual void begin_lazy_write() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;

    // "sqlite" or "postgresql": selects the migration set.
    virtual const char* dialect() const = 0;
};

// Opens a SQLite database file, creating it when missing.
std::unique_ptr<SqlConnection> open_sqlite(const std::string& path);

// The PostgreSQL backend is a module loaded on demand: see pg_module.h.

// Rolls back unless committed: a thrown error never leaves a transaction open.
class WriteTransaction {
public:
    enum class Flush { at_commit, lazily };  // see begin_lazy_write()
    explicit WriteTransaction(SqlConnection& db, Flush flush = Flush::at_commit) : db_(db) {
        if (flush == Flush::lazily)
            db_.begin_lazy_write();
        else
            db_.begin_write();
    }
    ~WriteTransaction() {
        if (!done_) {
            try {
                db_.rollback();
            } catch (...) {
            }
        }
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit() {
        db_.commit();
        done_ = true;
    }

private:
    SqlConnection& db_;
    bool done_ = false;
};

}  // namespace talvoline
