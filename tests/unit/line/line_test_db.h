// Fresh databases for the talvoline tests: a SQLite file in a temporary
// folder, or a new database on the PostgreSQL server that
// TALVOLINE_TEST_PG_URL names (a URL without a database, as
// scripts/pg-cluster.sh prints it). PostgreSQL tests skip when it is unset.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace linetest {

inline constexpr const char* kPgUrlVariable = "TALVOLINE_TEST_PG_URL";
// The role of the test server that must give a password, and its password.
inline constexpr const char* kPasswordRole = "line_pw";
inline constexpr const char* kPasswordRolePassword = "pw-4-line-tests";

// The server URL, or nullopt when the variable is unset.
std::optional<std::string> pg_server();

// The server part of the URL after "user@" (the percent-encoded socket folder).
std::string pg_host();

// Creates a new, empty database on the server, owned by `owner` (empty: the
// server's superuser), and returns its name.
std::string create_pg_database(const std::string& owner = "");

// Runs `sql` as the server's superuser in database `name`; throws on failure.
void pg_exec(const std::string& name, const std::string& sql);

// URL of database `name` for the superuser of the test server.
std::string pg_url(const std::string& name);

}  // namespace linetest
