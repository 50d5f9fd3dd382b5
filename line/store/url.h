// Which database a run uses, and how its name may be printed.
#pragma once

#include <string>

namespace talvoline {

inline constexpr const char* kDbEnvironment = "TALVOLINE_DB";  // used when --db is not given
inline constexpr const char* kDefaultDb = "talvoline.db";      // in the current folder

// The database of a run: `option` (from --db) when not empty, else the
// environment variable TALVOLINE_DB when set and not empty, else talvoline.db.
std::string choose_database(const std::string& option);

// True for postgresql:// and postgres:// URLs; anything else is a SQLite file.
bool is_postgresql_url(const std::string& db);

// The URL with any password removed (user:password@ and password=...), for
// messages. A SQLite path comes back unchanged.
std::string redact_url(const std::string& db);

// `message` on one line (line ends become "; ") with every occurrence of the
// password of `db`, and of PGPASSWORD, replaced by "***".
std::string scrub_message(const std::string& message, const std::string& db);

}  // namespace talvoline
