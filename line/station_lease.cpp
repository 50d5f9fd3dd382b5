// A station's run with a lease (--lease N): the calls to the database that
// fall back on the lease file while the database does not answer, the
// switch off and back on, and the keeper beside the run; see station_run.h
// and docs/talvoline.md.
//
// While the database answers, a board gets its block from the pool as
// without a lease (with --lease-always, from the lease). A call that fails
// or does not answer within the time bound takes the station off the
// database: from then on each board's block comes from the lease file and
// its record goes there first; the boards whose blocks came from the pool
// before have their records written there too, and the keeper sends all of
// them. When the keeper reaches the database again, the station opens a
// new connection and goes back to the pool.
#include <cstdio>

#include "line/commands.h"
#include "line/lease.h"
#include "line/station_run.h"

namespace talvoline::run {

void StationRun::open_lease() {
    const std::string path =
        options_.cache.empty() ? default_cache_file(station_name_) : options_.cache;
    try {
        cache_ = LeaseCache::open(path);
    } catch (const StoreError& e) {
        throw CommandFailed(e.what());
    }
    std::string line;
    if (try_database([&] { line = store_->line_id(); })) {
        try {
            cache_->check_owner(line, store_->display_name(), station_name_, machine_);
        } catch (const StoreError& e) {
            throw CommandFailed(e.what());
        }
        const std::uint64_t size = static_cast<std::uint64_t>(options_.lease);
        try_database([&] {
            renew_lease(*store_, *cache_);
            const std::uint64_t left = cache_->state().left;
            if (left < size) take_lease(*store_, *cache_, size - left);
        });
    } else {
        offline_ = true;
        const CacheState s = cache_->state();
        if (!s.station.empty() && (s.station != station_name_ || s.machine != machine_))
            throw CommandFailed("the lease file " + path + " is another station's (\"" + s.station +
                                "\")");
        const std::string why =
            options_.offline_reason.empty() ? offline_reason_ : options_.offline_reason;
        display_.warning("the database cannot be reached (" + why +
                         "): boards get their blocks from the lease, " + std::to_string(s.left) +
                         " addresses left");
    }
    KeeperSettings keeper;
    keeper.database = options_.database;
    keeper.station = station_name_;
    keeper.cache = path;
    keeper.size = static_cast<std::uint64_t>(options_.lease);
    keeper.low = static_cast<std::uint64_t>(options_.lease_low >= 0 ? options_.lease_low
                                                                    : options_.lease / 4);
    keeper.offline = offline_;
    keeper_ = std::make_unique<LeaseKeeper>(keeper);
}

std::uint64_t StationRun::lease_left() {
    return cache_->state().left;
}

void StationRun::check_lease_low() {
    if (warned_lease_low_ || !from_lease()) return;
    const std::uint64_t low = static_cast<std::uint64_t>(
        options_.lease_low >= 0 ? options_.lease_low : options_.lease / 4);
    const std::uint64_t left = lease_left();
    if (left >= low) return;
    warned_lease_low_ = true;
    display_.warning(std::to_string(left) + " addresses left in the lease (below " +
                     std::to_string(low) + "), and the database does not answer");
}

void StationRun::go_offline(const std::string& why) {
    if (offline_) return;
    offline_ = true;
    if (!cache_) {  // before the lease file is open: open_lease() says it
        offline_reason_ = why;
        return;
    }
    display_.warning("the database does not answer (" + why +
                     "): boards get their blocks from the lease, " + std::to_string(lease_left()) +
                     " addresses left");
}

// A new connection once the keeper reached the database again; the
// station registers on it anew (its earlier registration ended with the
// connection it had).
void StationRun::reconnect() {
    try {
        timed([&] {
            auto fresh = Store::open(options_.database, server_timeout_ms());
            fresh->register_station(station_name_, machine_);
            reopened_ = std::move(fresh);
        });
    } catch (const StoreError&) {
        return;  // the keeper says again when it gets through
    }
    store_ = reopened_.get();
    offline_ = false;
    warned_lease_low_ = false;
    warned_lease_out_ = false;
    display_.warning("the database answers again: " +
                     std::string(options_.lease_always ? "the lease's records go back to it, "
                                                       : "boards get their blocks from the "
                                                         "pool again, ") +
                     std::to_string(lease_left()) + " addresses left in the lease");
}

void StationRun::watch_keeper() {
    std::string why;
    const LeaseKeeper::News news = keeper_->poll(why);
    if (news == LeaseKeeper::News::up && offline_)
        reconnect();
    else if (news == LeaseKeeper::News::down && !offline_)
        go_offline(why);
}

// The run's end: the keeper stops, and the records still in the lease file
// go to the database when it answers.
void StationRun::finish_lease() {
    if (keeper_) keeper_->stop();
    keeper_.reset();
    try_database([&] {
        sync_records(*store_, *cache_);
        renew_lease(*store_, *cache_);
    });
    const CacheState s = cache_->state();
    if (s.unsent > 0)
        std::fprintf(stderr,
                     "talvoline: %llu record%s of boards %s in the lease file %s, not yet on the "
                     "database: the next contact sends them (talvoline lease sync)\n",
                     static_cast<unsigned long long>(s.unsent), s.unsent == 1 ? "" : "s",
                     s.unsent == 1 ? "is" : "are", cache_->path().c_str());
}

std::vector<std::optional<Reservation>> StationRun::reserve_for(
    const std::vector<std::pair<std::string, int>>& wanted) {
    std::vector<std::optional<Reservation>> blocks;
    if (!from_lease() && try_database([&] { blocks = store_->reserve_blocks(wanted); }))
        return blocks;
    blocks.clear();
    const bool usable = cache_->usable(wall_seconds());
    if (!usable && !warned_lease_out_) {
        warned_lease_out_ = true;
        display_.warning(
            "the lease gives no block: it ran out (not renewed within its lease time), was "
            "reclaimed, or was never taken");
    }
    for (const auto& [slot, count] : wanted)
        blocks.push_back(usable ? cache_->give(slot, count) : std::nullopt);
    check_lease_low();
    return blocks;
}

// Without the database (a lease's run off it) a board's claim is the
// station's: the lease file's lock keeps a second run of the station out.
std::vector<Store::Claim> StationRun::claims_for(const std::vector<std::string>& slots) {
    std::vector<Store::Claim> claims;
    if (try_database([&] { claims = store_->claim_boards(slots); })) return claims;
    return std::vector<Store::Claim>(slots.size(), Store::Claim::claimed);
}

std::vector<Reservation> StationRun::dead_blocks() {
    std::vector<Reservation> dead;
    try_database([&] { dead = store_->dead_reservations(); });
    return dead;
}

// The newest "ok" record of each slot: the database's (one query for all),
// or the lease file's when that is newer (a board programmed while the
// database was away).
std::vector<std::optional<BoardRecord>> StationRun::records_of_slots(
    const std::vector<std::string>& slots) {
    std::vector<std::optional<BoardRecord>> found(slots.size());
    try_database([&] { found = store_->boards_on_record(slots); });  // one query for all
    if (!cache_) return found;
    for (size_t k = 0; k < slots.size(); ++k) {
        auto local = cache_->newest_ok(slots[k]);
        if (local && (!found[k] || local->finished >= found[k]->finished)) found[k] = local;
    }
    return found;
}

void StationRun::commit_verified(const std::vector<std::pair<Reservation, BoardRecord>>& boards) {
    std::vector<std::pair<Reservation, BoardRecord>> of_pool;
    for (const auto& [block, record] : boards) {
        if (block.lease_key.empty()) {
            of_pool.emplace_back(block, record);
            continue;
        }
        BoardRecord r = record;
        r.station = station_name_;
        timed([&] { cache_->finish_block(block, "used", r); });
    }
    if (of_pool.empty() || try_database([&] { store_->mark_used_all(of_pool); })) return;
    for (const auto& [block, record] : of_pool) {
        SentRecord s{
            "", SentRecord::Source::database, block.id, block.first, block.count, "used", record};
        s.record.station = station_name_;
        s.record.result = "ok";
        timed([&] { cache_->add_record(s); });
    }
}

void StationRun::end_block(const Reservation& block, const char* outcome, const BoardRecord& rec) {
    BoardRecord r = rec;
    if (!block.lease_key.empty()) {
        r.station = station_name_;
        timed([&] { cache_->finish_block(block, outcome, r); });
        return;
    }
    const bool spoiled = std::string(outcome) == "spoiled";
    if (try_database([&] { return spoiled ? store_->spoil(block, r) : store_->release(block, r); }))
        return;
    SentRecord s{"", SentRecord::Source::database, block.id, block.first, block.count, outcome, r};
    s.record.station = station_name_;
    s.record.result = "failed";
    timed([&] { cache_->add_record(s); });
}

void StationRun::record_failure(const BoardRecord& rec) {
    if (!from_lease() && try_database([&] { store_->record_failure(rec); })) return;
    SentRecord s{"", SentRecord::Source::lease, 0, 0, 0, "", rec};
    s.record.station = station_name_;
    s.record.result = "failed";
    timed([&] { cache_->add_record(s); });
}

bool StationRun::settle_used(const Reservation& block, const BoardRecord& rec) {
    if (block.lease_key.empty()) {
        bool used = false;
        try_database([&] { used = store_->resolve_used(block, rec); });
        return used;
    }
    BoardRecord r = rec;
    r.station = station_name_;
    if (r.slot.empty()) r.slot = block.slot;
    timed([&] { cache_->finish_block(block, "used", r); });
    return true;
}

bool StationRun::settle_spoiled(const Reservation& block) {
    if (block.lease_key.empty()) {
        bool spoiled = false;
        try_database([&] { spoiled = store_->resolve_spoiled(block); });
        return spoiled;
    }
    BoardRecord r;
    r.station = station_name_;
    r.slot = block.slot;
    r.started = block.reserved_at;
    r.image_sha256 = image_sha_;
    r.error = "the run that gave this block from the lease ended before its record";
    timed([&] { cache_->finish_block(block, "spoiled", r); });
    return true;
}

}  // namespace talvoline::run
