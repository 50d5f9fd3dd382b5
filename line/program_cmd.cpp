// talvoline program IMAGE: the station's command line; the run is station.cpp's.
#include <chrono>
#include <climits>

#include "common/slot.h"
#include "line/commands.h"
#include "line/lease.h"
#include "line/safe_text.h"
#include "line/station.h"
#include "line/store/pg_module.h"
#include "line/store/url.h"

namespace talvoline {

// Declares the options of the program command and, once they are parsed, opens the database and
// hands both to run_program. Option values go into one shared ProgramOptions, which the callback
// completes with the start time, the time spent opening and, with a lease, the database text.
// Without --lease a database error ends the command; with it, a StoreError other than a refusal
// leaves the store null and its reason in offline_reason. The exit status is what run_program
// returns.
void add_program_command(CLI::App& app, RunContext& ctx) {
    auto options = std::make_shared<ProgramOptions>();
    CLI::App* program = app.add_subcommand(
        "program", "program every supported adapter of this PC, each with its own addresses");
    program->add_option("IMAGE", options->image, "the RAW image to program (as talvovpd -P)")
        ->required();
    program
        ->add_option("--station", options->station,
                     "name of this station in the log (default: the host's name)")
        ->check(CLI::Validator(
            [](std::string& name) { return station_name_problem(name).value_or(""); }, "NAME"));
    program
        ->add_option("--slots", options->slots,
                     "only these slots, as talvovpd -s takes them (e.g. 02:00.0,3:)")
        ->delimiter(',')
        ->check(CLI::Validator(
            [](std::string& text) {
                // An empty pattern would select every board.
                if (text.empty()) return std::string("an empty slot selects nothing");
                // The parsed slot is thrown away here; options->slots keeps the texts, split at
                // the commas.
                return tv::slot::parse_slot(text)
                           ? std::string()
                           : "not a slot: \"" + text + "\" (write e.g. 02:00.0, 3: or .1)";
            },
            "SLOT"));
    program->add_option("--jobs", options->jobs, "boards at once (default: all)")
        ->check(CLI::Range(1, INT_MAX));
    program->add_option("--low", options->low, "warn below this many free addresses (default: 100)")
        ->check(CLI::Range(0, INT_MAX));
    program->add_flag("--again", options->again,
                      "program boards that are on record already, with new addresses");
    program->add_flag("--json", options->json, "print one JSON object per event and line");
    // The word is stored only as a flag, true for "stop". The membership check lets just the two
    // words through, so a typing error is refused instead of counting as "program".
    program
        ->add_option_function<std::string>(
            "--duplicates",
            [options](const std::string& what) { options->stop_on_duplicates = what == "stop"; },
            "boards showing the same address: program each anew (default) or stop")
        ->check(CLI::IsMember({"program", "stop"}));
    auto* lease =
        program
            ->add_option("--lease", options->lease,
                         "keep a lease of up to N addresses, to program from while the database "
                         "does not answer")
            ->check(CLI::Range(1, 1 << 24));
    // Refused without --lease, as are --cache and --lease-always. Its range is not tied to the
    // value of --lease, so M may be larger than N.
    program
        ->add_option("--lease-low", options->lease_low,
                     "refill the lease below M addresses (default: a quarter of --lease)")
        ->check(CLI::Range(0, 1 << 24))
        ->needs(lease);
    program
        ->add_option("--cache", options->cache,
                     "the station's lease file (default: talvoline-lease-STATION.db here)")
        ->needs(lease);
    program
        ->add_flag("--lease-always", options->lease_always,
                   "every block from the lease; the database only for refills and records")
        ->needs(lease);
    program->callback([&ctx, options] {
        options->started = std::chrono::steady_clock::now();
        Store* store = nullptr;
        if (options->lease > 0) {
            // With a lease the station programs without the database too.
            ctx.timeout_ms = server_timeout_ms();
            // Stored in the options so that the run has the database text even when no store could
            // be opened.
            options->database = choose_database(ctx.db_option);
            try {
                store = &ctx.store();
            } catch (const DatabaseRefused&) {
                throw;
            } catch (const StoreError& e) {
                // From here store is still null, and run_program has to work with that.
                options->offline_reason = e.what();
            }
        } else {
            store = &ctx.store();  // a database error ends the run before any board
        }
        // The PostgreSQL module's loading is the program's, as the dynamic
        // linker's is: not counted as the database's.
        options->open_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - options->started)
                .count() -
            pg_module_load_seconds();
        ctx.exit_status = run_program(store, *options);
    });
}

}  // namespace talvoline
