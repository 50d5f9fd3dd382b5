// Which database a run uses, and how its name may be printed. Nothing here
// needs libpq: a SQLite run never loads it. What only libpq can tell (where
// a connection string keeps its passwords) is in the PostgreSQL module
// (pg_module.h).
#pragma once

#include <string>
#include <vector>

#include "line/store/sql.h"

namespace talvoline {

inline constexpr const char* kDbEnvironment = "TALVOLINE_DB";  // used when --db is not given
inline constexpr const char* kDefaultDb = "talvoline.db";      // in the current folder

// The database of a run: `option` (from --db) when not empty, else the
// environment variable TALVOLINE_DB when set and not empty, else talvoline.db.
std::string choose_database(const std::string& option);

// A database text refused for its form before anything is opened (an
// unknown URL scheme, a connection string libpq cannot read). The text never
// holds the database text itself, which may carry a password.
class DatabaseRefused : public StoreError {
public:
    using StoreError::StoreError;
};

enum class DbKind { sqlite, postgresql };

struct DatabaseTarget {
    DbKind kind = DbKind::sqlite;
    std::string text;  // the path, or the connection string with its scheme in lower case
};

// What a database text names:
// - SCHEME://... (a letter, then letters, digits, '+', '-', '.'): a URL;
//   postgresql:// and postgres://, in any case, are PostgreSQL, every other
//   scheme is refused (DatabaseRefused);
// - KEYWORD=... (a keyword of letters, digits and '_', spaces allowed
//   around the '='): a PostgreSQL connection string of keyword=value pairs;
// - anything else: the path of a SQLite file (write ./a=b.db for a file
//   whose name looks like a keyword string).
DatabaseTarget classify_database(const std::string& db);

// True for postgresql:// and postgres:// URLs (lower case, as classify
// leaves them).
bool is_postgresql_url(const std::string& db);

// A URL with its passwords removed, for messages: the password of
// user:password@ (the user part read as libpq reads it: up to the first '@'
// before any '/'), and the password= and sslpassword= query parameters. Any
// other text comes back unchanged. The PostgreSQL module checks the result
// with libpq's own parser before it is shown.
std::string redact_url(const std::string& db);

// `message` on one line (line ends become "; ") with `db` shown as
// `display`, and every one of `secrets` and of PGPASSWORD replaced by "***".
std::string scrub_message(const std::string& message, const std::string& db,
                          const std::string& display, const std::vector<std::string>& secrets);

}  // namespace talvoline
