// The subcommands of talvoline. Each add_* function registers its
// subcommand on the application; the callbacks open the store of the run
// through the shared context and report failures as CommandFailed.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "line/store/store.h"

namespace talvoline {

// What every subcommand shares: the --db option and the store it opens.
struct RunContext {
    std::string db_option;  // --db, empty when not given
    int exit_status = 0;
    int argc = 0;           // the process's own argument list, where a
    char** argv = nullptr;  // password of --db is overwritten
    int timeout_ms = 0;     // bound on every PostgreSQL call (see PgTarget); 0: none

    // Opens the chosen database (--db, TALVOLINE_DB, talvoline.db) once.
    // A password in --db is replaced in the process's argument list and
    // warned about on standard error.
    Store& store();

private:
    void hide_option_password();
    std::unique_ptr<Store> store_;
};

// A failure the command reports on one line: "talvoline: <what>", exit 1.
class CommandFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void add_pool_commands(CLI::App& app, RunContext& ctx);
void add_boards_command(CLI::App& app, RunContext& ctx);
void add_program_command(CLI::App& app, RunContext& ctx);
void add_lease_commands(CLI::App& app, RunContext& ctx);

}  // namespace talvoline
