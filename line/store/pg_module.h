// The PostgreSQL backend lives in a module of its own (talvoline-postgresql.so,
// linked with libpq), loaded with dlopen the first time a run names a
// PostgreSQL database, so that a run on a SQLite file never pays for loading
// libpq and its libraries. The module sits beside the program (in the build
// tree) or in the program's library folder (installed, see CMakeLists.txt).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "line/store/sql.h"

namespace talvoline {

// A PostgreSQL connection string (a URL or keyword=value pairs) as libpq
// reads it: how it may be shown and the secrets it holds.
struct PgTarget {
    std::string conninfo;              // as given (scheme in lower case)
    std::string display;               // without any password, checked by libpq's parser
    std::vector<std::string> secrets;  // every password libpq found in it
    // Bound on the connection and on every statement's answer, in ms; 0:
    // none (a call waits as long as the server takes). A call that is not
    // answered in time fails, and so does every later call on the
    // connection: a hung connection never stops the program.
    int timeout_ms = 0;
};

// Reads `conninfo` with libpq's own parser (PQconninfoParse). Refused with
// DatabaseRefused (a text without the connection string): a string libpq
// cannot read, a URL whose user part libpq would not find (an '@' or '/'
// inside it unencoded), a port that is no number, and a URL that the
// password-free display would change in anything but its passwords.
PgTarget describe_postgresql(const std::string& conninfo);

// Opens the PostgreSQL database of `target`.
std::unique_ptr<SqlConnection> open_postgresql(const PgTarget& target);

// The seconds this process spent loading the module (the client library and
// the libraries it needs: about 8 ms), 0 before the first PostgreSQL
// database. Program loading, not the database's work: a run's time in
// database calls leaves it out.
double pg_module_load_seconds();

// What the module hands to the program. kPgModuleVersion changes with it.
inline constexpr int kPgModuleVersion = 2;
struct PgModule {
    int version;
    PgTarget (*describe)(const std::string& conninfo);
    std::unique_ptr<SqlConnection> (*open)(const PgTarget& target);
};

// The module's one exported symbol.
inline constexpr const char* kPgModuleEntry = "talvoline_postgresql_module";
inline constexpr const char* kPgModuleFile = "talvoline-postgresql.so";

}  // namespace talvoline

namespace talvoline::pg {

// Inside the module: the implementations behind PgModule.
PgTarget read_conninfo(const std::string& conninfo);
std::unique_ptr<SqlConnection> connect(const PgTarget& target);

}  // namespace talvoline::pg
