// talvoline: the production line. Programs every board of a station with
// the tool, each with its own block of MAC addresses from the pool, and
// keeps the pool and the production log in a SQLite file or a PostgreSQL
// database shared by the stations of a line.
//
// Exit status: 0 success, 1 a failure of the command or the database,
// 2 a usage error.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "line/commands.h"
#include "line/lease.h"
#include "line/store/pg_module.h"
#include "line/store/url.h"
#include "talvovpd_version.h"

namespace talvoline {

namespace {

constexpr const char* kPasswordWarning =
    "warning: the password in --db shows in the process list while talvoline starts; give it "
    "in PGPASSFILE, PGPASSWORD or a service file instead (see talvoline(1))";

}  // namespace

Store& RunContext::store() {
    if (!store_) {
        if (!db_option.empty()) hide_option_password();
        store_ = Store::open(choose_database(db_option), timeout_ms);
    }
    return *store_;
}

// `ps` reads the argument list from the process's memory: the --db value
// there becomes its password-free display (or stars where that is longer).
// Whoever looks before this point still sees the password.
void RunContext::hide_option_password() {
    DatabaseTarget target = classify_database(db_option);
    if (target.kind != DbKind::postgresql) return;
    PgTarget pg = describe_postgresql(target.text);
    if (pg.secrets.empty()) return;
    std::fprintf(stderr, "talvoline: %s\n", kPasswordWarning);
    for (int i = 1; i < argc; ++i) {
        const size_t length = std::strlen(argv[i]);
        if (length < db_option.size() ||
            std::strcmp(argv[i] + length - db_option.size(), db_option.c_str()) != 0)
            continue;
        char* value = argv[i] + length - db_option.size();
        if (pg.display.size() <= db_option.size()) {
            std::memset(value, 0, db_option.size());
            std::memcpy(value, pg.display.data(), pg.display.size());
        } else {
            std::memset(value, '*', db_option.size());
        }
    }
}

}  // namespace talvoline

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
    using namespace talvoline;
    CLI::App app{"talvoline: MAC address pool and production log of a line of stations"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "talvoline " TALVOVPD_VERSION);
    RunContext ctx;
    app.add_option("--db", ctx.db_option,
                   "database: a SQLite file, or a postgresql:// URL or keyword=value string "
                   "(default: $TALVOLINE_DB, else talvoline.db)");
    add_pool_commands(app, ctx);
    add_boards_command(app, ctx);
    add_program_command(app, ctx);
    add_lease_commands(app, ctx);
    // CLI11 reads a copy, so that the original list can be changed.
    std::vector<std::string> saved(argv, argv + argc);
    std::vector<char*> args;
    for (auto& arg : saved) args.push_back(arg.data());
    ctx.argc = argc;
    ctx.argv = argv;
    ctx.timeout_ms = server_timeout_from_environment();
    try {
        app.parse(argc, args.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    } catch (const CommandFailed& e) {
        std::fprintf(stderr, "talvoline: %s\n", e.what());
        return kExitFailure;
    } catch (const DatabaseRefused& e) {
        std::fprintf(stderr, "talvoline: %s\n", e.what());
        return kExitUsage;
    } catch (const StoreError& e) {
        std::fprintf(stderr, "talvoline: %s\n", e.what());
        return kExitFailure;
    } catch (const RangeRefused& e) {
        std::fprintf(stderr, "talvoline: range refused: %s\n", e.what());
        return kExitFailure;
    }
    return ctx.exit_status;
}
