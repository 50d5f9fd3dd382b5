// PostgreSQL backend of the SQL layer (libpq), the heart of the PostgreSQL
// module. Values travel as bound text parameters, integers typed as bigint.
// Notices of the server are dropped, and no message leaves this file without
// the passwords scrubbed from it. With a time bound (PgTarget::timeout_ms)
// the connection and every statement go through libpq's asynchronous calls
// and a poll() with a deadline, so that a server or a network that stops
// answering without a reset costs at most the bound.
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>

#include "line/store/pg_module.h"
#include "line/store/url.h"

namespace talvoline::pg {
namespace {

constexpr Oid kInt8Oid = 20;  // bigint in pg_type
// The server ends a bounded session that keeps a transaction open without a
// word for this many times the bound: a station gone silent inside one (its
// way hangs without a reset) would hold the pool's lock until the server's
// TCP gives up, hours later, and every other station would wait for it.
constexpr int kIdleInTransactionBounds = 2;

using Clock = std::chrono::steady_clock;

void ignore_notice(void*, const char*) {}

// Waits until `fd` is ready for `events` or `deadline` passes; false then.
bool wait_socket(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the next libpq call says what failed
    }
}

class PgConnection : public SqlConnection {
public:
    explicit PgConnection(const PgTarget& target) : target_(target) {
        conn_ = target_.timeout_ms > 0 ? connect_bounded() : PQconnectdb(target_.conninfo.c_str());
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            std::string why = conn_ ? PQerrorMessage(conn_) : "out of memory";
            PQfinish(conn_);
            conn_ = nullptr;
            throw StoreError("cannot connect to " + target_.display + ": " + scrubbed(why));
        }
        PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
        if (target_.timeout_ms > 0)
            exec_script("SET idle_in_transaction_session_timeout = " +
                        std::to_string(kIdleInTransactionBounds *
                                       static_cast<long long>(target_.timeout_ms)));
    }
    ~PgConnection() override { PQfinish(conn_); }

    std::vector<SqlRow> query(const std::string& sql,
                              const std::vector<SqlValue>& params) override {
        std::string numbered = number_placeholders(sql, params.size());
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        std::vector<Oid> types(params.size(), 0);
        for (size_t i = 0; i < params.size(); ++i) {
            if (auto* number = std::get_if<std::int64_t>(&params[i])) {
                texts[i] = std::to_string(*number);
                values[i] = texts[i].c_str();
                types[i] = kInt8Oid;
            } else if (auto* text = std::get_if<std::string>(&params[i])) {
                texts[i] = *text;
                values[i] = texts[i].c_str();
            }
        }
        if (!conn_) lost();
        PGresult* res = nullptr;
        if (target_.timeout_ms > 0) {
            if (!PQsendQueryParams(conn_, numbered.c_str(), static_cast<int>(params.size()),
                                   types.data(), values.data(), nullptr, nullptr, 0))
                fail(nullptr);
            res = bounded_result();
        } else {
            res = PQexecParams(conn_, numbered.c_str(), static_cast<int>(params.size()),
                               types.data(), values.data(), nullptr, nullptr, 0);
        }
        Result guard{res};
        auto status = PQresultStatus(res);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(res);
        std::vector<SqlRow> rows;
        int n = PQntuples(res), columns = PQnfields(res);
        for (int r = 0; r < n; ++r) {
            SqlRow row(static_cast<size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                if (!PQgetisnull(res, r, c)) row[static_cast<size_t>(c)] = PQgetvalue(res, r, c);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void exec_script(const std::string& sql) override {
        if (!conn_) lost();
        PGresult* res = nullptr;
        if (target_.timeout_ms > 0) {
            if (!PQsendQuery(conn_, sql.c_str())) fail(nullptr);
            res = bounded_result();
        } else {
            res = PQexec(conn_, sql.c_str());
        }
        Result guard{res};
        auto status = PQresultStatus(res);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(res);
    }

    void begin_write() override { query("BEGIN", {}); }
    // For this transaction alone: the server answers before its log is
    // flushed (a later ordinary commit flushes it too). Both statements in
    // one round trip.
    void begin_lazy_write() override { exec_script("BEGIN; SET LOCAL synchronous_commit = off"); }
    void commit() override { query("COMMIT", {}); }
    void rollback() override { query("ROLLBACK", {}); }
    const char* dialect() const override { return "postgresql"; }

private:
    struct Result {
        PGresult* res;
        ~Result() { PQclear(res); }
    };

    Clock::time_point deadline() const {
        return Clock::now() + std::chrono::milliseconds(target_.timeout_ms);
    }

    // PQconnectdb's work, each step waited for up to the bound.
    PGconn* connect_bounded() {
        PGconn* conn = PQconnectStart(target_.conninfo.c_str());
        if (!conn || PQstatus(conn) == CONNECTION_BAD) return conn;
        const auto until = deadline();
        for (;;) {
            const PostgresPollingStatusType step = PQconnectPoll(conn);
            if (step == PGRES_POLLING_OK || step == PGRES_POLLING_FAILED) return conn;
            const short events = step == PGRES_POLLING_READING ? POLLIN : POLLOUT;
            if (!wait_socket(PQsocket(conn), events, until)) {
                PQfinish(conn);
                throw StoreError("cannot connect to " + target_.display + ": no answer within " +
                                 std::to_string(target_.timeout_ms) + " ms");
            }
        }
    }

    // The result of the statement sent, the last of its results (libpq's
    // PQexec keeps the last one too), waited for up to the bound. Past it
    // the connection is given up: its state is unknown.
    PGresult* bounded_result() {
        const auto until = deadline();
        PGresult* last = nullptr;
        for (;;) {
            while (PQisBusy(conn_)) {
                if (!wait_socket(PQsocket(conn_), POLLIN, until)) {
                    PQclear(last);
                    PQfinish(conn_);
                    conn_ = nullptr;
                    throw StoreError(target_.display + ": no answer within " +
                                     std::to_string(target_.timeout_ms) +
                                     " ms; the connection is given up");
                }
                if (!PQconsumeInput(conn_)) {
                    PQclear(last);
                    fail(nullptr);
                }
            }
            PGresult* next = PQgetResult(conn_);
            if (!next) return last;
            if (last && PQresultStatus(last) != PGRES_COMMAND_OK &&
                PQresultStatus(last) != PGRES_TUPLES_OK) {
                PQclear(next);  // the first failure is the one to report
                continue;
            }
            PQclear(last);
            last = next;
        }
    }

    [[noreturn]] void lost() {
        throw StoreError(target_.display + ": the connection was given up after a time-out");
    }

    // `?` becomes $1, $2, ...; the SQL of the store holds no `?` in literals.
    std::string number_placeholders(const std::string& sql, size_t expected) {
        std::string out;
        size_t n = 0;
        for (char c : sql) {
            if (c == '?') {
                out += '$' + std::to_string(++n);
            } else {
                out += c;
            }
        }
        if (n != expected) throw StoreError("internal error: parameter count mismatch in: " + sql);
        return out;
    }

    [[noreturn]] void fail(PGresult* res) {
        // The primary message alone: the statement and its position stay out.
        const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        std::string why = primary ? primary : conn_ ? PQerrorMessage(conn_) : "no connection";
        throw StoreError(target_.display + ": " + scrubbed(why));
    }

    std::string scrubbed(const std::string& why) const {
        return scrub_message(why, target_.conninfo, target_.display, target_.secrets);
    }

    PgTarget target_;
    PGconn* conn_ = nullptr;
};

// What the module hands to the program.
const PgModule kModule = {kPgModuleVersion, read_conninfo, connect};

}  // namespace

std::unique_ptr<SqlConnection> connect(const PgTarget& target) {
    return std::make_unique<PgConnection>(target);
}

}  // namespace talvoline::pg

extern "C" __attribute__((visibility("default"))) const talvoline::PgModule*
talvoline_postgresql_module() {
    return &talvoline::pg::kModule;
}
