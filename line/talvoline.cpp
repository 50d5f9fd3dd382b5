// talvoline: the production line. Programs every board of a station with
// the tool, each with its own block of MAC addresses from the pool, and
// keeps the pool and the production log in a SQLite file or a PostgreSQL
// database shared by the stations of a line.
//
// Exit status: 0 success, 1 a failure of the command or the database,
// 2 a usage error.
#include <cstdio>
#include <exception>

#include "line/commands.h"
#include "line/store/url.h"
#include "talvovpd_version.h"

namespace talvoline {

Store& RunContext::store() {
    if (!store_) store_ = Store::open(choose_database(db_option));
    return *store_;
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
                   "database: a SQLite file or a postgresql:// URL (default: $TALVOLINE_DB, "
                   "else talvoline.db)");
    add_pool_commands(app, ctx);
    add_boards_command(app, ctx);
    add_program_command(app, ctx);
    try {
        app.parse(argc, argv);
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
    } catch (const StoreError& e) {
        std::fprintf(stderr, "talvoline: %s\n", e.what());
        return kExitFailure;
    } catch (const RangeRefused& e) {
        std::fprintf(stderr, "talvoline: range refused: %s\n", e.what());
        return kExitFailure;
    }
    return ctx.exit_status;
}
