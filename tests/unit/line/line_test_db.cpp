// Fresh databases for the talvoline tests.
#include "tests/unit/line/line_test_db.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace linetest {

std::optional<std::string> pg_server() {
    const char* url = std::getenv(kPgUrlVariable);
    if (!url || !*url) return std::nullopt;
    return std::string(url);
}

std::string pg_host() {
    std::string url = pg_server().value_or("");
    return url.substr(url.find('@') + 1);
}

std::string pg_url(const std::string& name) {
    return pg_server().value() + "/" + name;
}

std::string create_pg_database(const std::string& owner) {
    static std::atomic<int> counter{0};
    std::random_device random;
    // Appended piece by piece: GCC 12 at -O3 misreads `"t" + std::string`
    // as an overlapping copy.
    std::string name = "t";
    name += std::to_string(getpid());
    name += '_';
    name += std::to_string(counter++);
    name += '_';
    name += std::to_string(random() % 100000);
    PGconn* conn = PQconnectdb(pg_url("postgres").c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string why = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("test server unreachable: " + why);
    }
    std::string sql = "CREATE DATABASE " + name;
    if (!owner.empty()) sql += " OWNER " + owner;
    PGresult* res = PQexec(conn, sql.c_str());
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    std::string why = PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + why);
    return name;
}

void pg_exec(const std::string& name, const std::string& sql) {
    PGconn* conn = PQconnectdb(pg_url(name).c_str());
    PGresult* res = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(res);
    std::string why = PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + why);
}

}  // namespace linetest
