// talvoline lease: what the station holds of its lease (from its cache file,
// so also while the database does not answer); lease take N, lease sync and
// lease return. See lease.h for the order of each step.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "line/commands.h"
#include "line/lease.h"
#include "line/lease_keeper.h"
#include "line/safe_text.h"
#include "line/station_identity.h"

namespace talvoline {
namespace {

// Builds the lease subcommands and prints what a station holds. Command-line values land in one
// LeaseOptions object shared by plain lease, take, sync and return. These open the cache file
// first and then go through station_store, which registers the station and checks the cache
// against the database before the lease itself is touched. show_lease carries on with the cache's
// own figures when the database fails. The keep subcommand has settings of its own and hands over
// to the loop in keep_lease.
struct LeaseOptions {
    std::string station;  // empty: the host's name
    std::string cache;    // empty: talvoline-lease-STATION.db
    bool json = false;
    std::uint64_t count = 0;
};

// Called for lease and again for take, sync and return, so the two options may stand before or
// after the subcommand's name; both places write the same fields. The validator returns an empty
// text for a good name, which CLI11 takes as accepted.
void add_identity(CLI::App* cmd, LeaseOptions& o) {
    cmd->add_option("--station", o.station, "the station's name (default: the host's name)")
        ->check(CLI::Validator(
            [](std::string& name) { return station_name_problem(name).value_or(""); }, "NAME"));
    cmd->add_option("--cache", o.cache,
                    "the station's lease file (default: talvoline-lease-STATION.db here)");
}

std::string station_of(const LeaseOptions& o) {
    return o.station.empty() ? host_name() : o.station;
}

// An unset cache follows the station, so --station alone also changes which file is opened.
std::string cache_of(const LeaseOptions& o) {
    return o.cache.empty() ? default_cache_file(station_of(o)) : o.cache;
}

// The database with this station registered (for the records it writes),
// the cache checked against both.
Store& station_store(RunContext& ctx, const LeaseOptions& o, LeaseCache& cache) {
    ctx.timeout_ms = server_timeout_ms();
    Store& store = ctx.store();
    try {
        store.register_station(station_of(o), machine_identity());
    } catch (const StationRefused& e) {
        throw CommandFailed(e.what());
    }
    check_cache_owner(store, cache);
    return store;
}

void show_lease(RunContext& ctx, const LeaseOptions& o) {
    // Without the file's lock: the station may be running on it. Showing
    // and renewing give nothing, so they need no turn of their own.
    auto cache = LeaseCache::open(cache_of(o), false);
    // Stays empty when the database answered; the reachable flag and both error outputs below are
    // decided by that.
    std::string offline;
    try {
        Store& store = station_store(ctx, o, *cache);
        renew_lease(store, *cache);
    } catch (const StoreError& e) {
        offline = e.what();
    }
    // Read after the attempt to renew, so that what renew_lease changed in the cache is in the
    // figures shown.
    const CacheState s = cache->state();
    // Given addresses count as used, and returning ones still count as leased: used 30, given 5,
    // left 60 and returning 5 are shown as used 35 and leased 100.
    const std::uint64_t used = s.used + s.given;
    const std::uint64_t leased = s.left + s.returning + used;
    const std::int64_t runs_out = s.renewed + s.lease_seconds;
    if (o.json) {
        nlohmann::json out;
        out["station"] = station_of(o);
        out["cache"] = cache->path();
        out["database"] = s.database;
        out["reachable"] = offline.empty();
        out["leased"] = leased;
        out["used"] = used;
        out["left"] = s.left;
        out["unsent"] = s.unsent;
        out["reclaimed"] = s.reclaimed;
        // A lease_id of 0 means that no lease was taken, so both times are null instead of dates
        // worked out from no renewal.
        out["renewed"] = s.lease_id ? nlohmann::json(utc_text(s.renewed)) : nlohmann::json(nullptr);
        out["expires"] = s.lease_id ? nlohmann::json(utc_text(runs_out)) : nlohmann::json(nullptr);
        if (!offline.empty()) out["error"] = offline;
        std::printf("%s\n", json_text(out).c_str());
        return;
    }
    std::printf("lease of station %s in %s\n", terminal_text(station_of(o)).c_str(),
                terminal_text(cache->path()).c_str());
    if (!offline.empty())
        std::printf("the database could not be reached (%s): as the lease file has it\n",
                    terminal_text(offline).c_str());
    if (s.lease_id == 0) {
        std::printf("no lease taken yet; take one with: talvoline lease take N\n");
        return;
    }
    std::printf("leased %llu, used %llu, left %llu, records not sent %llu\n",
                static_cast<unsigned long long>(leased), static_cast<unsigned long long>(used),
                static_cast<unsigned long long>(s.left), static_cast<unsigned long long>(s.unsent));
    // A reclaimed lease gets no dates here, while the JSON form gives both dates beside its
    // reclaimed flag.
    if (s.reclaimed)
        std::printf("the lease was reclaimed (pool reclaim): nothing more is given from it\n");
    else
        std::printf("renewed %s, runs out %s unless renewed\n", utc_text(s.renewed).c_str(),
                    utc_text(runs_out).c_str());
}

}  // namespace

void add_lease_commands(CLI::App& app, RunContext& ctx) {
    // The callbacks hold this pointer by value, which keeps the object alive until parsing is
    // over; the options themselves are bound only to references to its fields.
    auto o = std::make_shared<LeaseOptions>();
    CLI::App* lease = app.add_subcommand(
        "lease", "the station's lease of addresses for programming while the database is away");
    add_identity(lease, *o);
    lease->add_flag("--json", o->json, "print the lease as one JSON object");
    // Zero subcommands must stay allowed, or plain lease could not reach show_lease.
    lease->require_subcommand(0, 1);

    CLI::App* take = lease->add_subcommand("take", "add N addresses of the pool to the lease");
    take->add_option("N", o->count, "how many addresses")
        ->required()
        ->check(CLI::Range(1, 1 << 24));
    add_identity(take, *o);
    take->callback([&ctx, o] {
        // Opened without the false that show_lease passes, so with the file's lock: take, sync and
        // return change the lease and need their turn on the file.
        auto cache = LeaseCache::open(cache_of(*o));
        Store& store = station_store(ctx, *o, *cache);
        const std::uint64_t added = take_lease(store, *cache, o->count);
        const CacheState s = cache->state();
        std::printf("leased %llu addresses; the lease holds %llu to give\n",
                    static_cast<unsigned long long>(added),
                    static_cast<unsigned long long>(s.left));
        // A short pool is a partial success: asked for 500 with 120 free, the 120 stay in the
        // lease, the warning goes to standard error and the exit status is 1.
        if (added < o->count) {
            std::fprintf(stderr, "talvoline: the pool had only %llu free addresses\n",
                         static_cast<unsigned long long>(added));
            ctx.exit_status = 1;
        }
    });

    CLI::App* sync = lease->add_subcommand("sync", "send the records not yet on record");
    add_identity(sync, *o);
    sync->callback([&ctx, o] {
        auto cache = LeaseCache::open(cache_of(*o));
        Store& store = station_store(ctx, *o, *cache);
        const std::uint64_t sent = sync_records(store, *cache);
        renew_lease(store, *cache);
        std::printf("sent %llu records\n", static_cast<unsigned long long>(sent));
    });

    CLI::App* give_back =
        lease->add_subcommand("return", "sync, then give back every address not used");
    add_identity(give_back, *o);
    give_back->callback([&ctx, o] {
        auto cache = LeaseCache::open(cache_of(*o));
        Store& store = station_store(ctx, *o, *cache);
        std::uint64_t freed = 0;
        try {
            freed = return_lease(store, *cache);
        } catch (const LeaseRefused& e) {
            throw CommandFailed(e.what());
        }
        std::printf("returned %llu addresses\n", static_cast<unsigned long long>(freed));
    });

    // The keeper of a station's run with a lease (lease_keeper.h); the
    // station starts it, with the database in TALVOLINE_DB.
    auto keeper = std::make_shared<KeeperSettings>();
    CLI::App* keep = lease->add_subcommand("keep", "");
    // An empty group name keeps this subcommand out of the help.
    keep->group("");
    keep->add_option("--station", keeper->station)->required();
    keep->add_option("--cache", keeper->cache)->required();
    keep->add_option("--size", keeper->size)->required();
    keep->add_option("--low", keeper->low)->required();
    // The exclamation mark makes --online the negation, so it sets offline to false.
    keep->add_flag("--offline,!--online", keeper->offline);
    // keep_lease opens the database itself, and again after a failure, so ctx.store() is not used
    // here.
    keep->callback([&ctx, keeper] { ctx.exit_status = keep_lease(*keeper); });

    lease->callback([&ctx, o, lease] {
        // CLI11 runs this callback after a subcommand's too; without the test, take, sync and
        // return would also print the lease.
        if (lease->get_subcommands().empty()) show_lease(ctx, *o);
    });
}

}  // namespace talvoline
