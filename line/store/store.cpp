// The pool rules, the stations and the production log over the SQL layer.
#include "line/store/store.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>

#include "line/store/board_fields.h"
#include "line/store/liveness.h"
#include "line/store/migrations.h"
#include "line/store/pg_module.h"
#include "line/store/placement.h"
#include "line/store/store_values.h"
#include "line/store/url.h"

namespace talvoline {
namespace {

using values::as_param;
using values::to_int;
using values::to_text;

constexpr int kMaxBlock = 256;  // more addresses than any board takes
constexpr int kSpanPage = 64;   // free spans read at a time when placing blocks
constexpr std::int64_t kMigrationLockKey = 0x7476'6d69;  // serialises migrations on PostgreSQL
constexpr size_t kHostNameMax = 256;
constexpr size_t kSlotsPerQuery = 200;  // slots of one look-up query, far below the limits of both

std::string host_name() {
    char buf[kHostNameMax] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    return buf;
}

Reservation reservation_of(const SqlRow& r) {
    Reservation res;
    res.id = to_int(r[0]);
    res.first = static_cast<Mac>(to_int(r[1]));
    res.count = static_cast<int>(to_int(r[2]));
    res.station_id = to_int(r[3]);
    res.station = to_text(r[4]);
    res.slot = to_text(r[5]);
    res.reserved_at = to_text(r[6]);
    res.machine = to_text(r[7]);
    return res;
}

constexpr const char* kReservationColumns =
    "SELECT b.id, b.first_mac, b.mac_count, b.station_id, s.name, b.slot, b.reserved, s.machine "
    "FROM blocks b JOIN stations s ON s.id = b.station_id ";

std::string board_select() {
    return "SELECT " + board_columns() + " FROM boards ";
}

BoardRecord board_of(const SqlRow& r) {
    BoardRecord b;
    for (size_t i = 0; i < kBoardFields.size(); ++i) kBoardFields[i].set(b, r.at(i));
    return b;
}

}  // namespace

std::string utc_text(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string now_utc() {
    return utc_text(static_cast<std::int64_t>(std::time(nullptr)));
}

std::unique_ptr<Store> Store::open(const std::string& db, int timeout_ms) {
    DatabaseTarget target = classify_database(db);
    if (target.kind == DbKind::sqlite) return open(open_sqlite(target.text), target.text);
    PgTarget pg = describe_postgresql(target.text);
    pg.timeout_ms = timeout_ms;
    auto store = open(open_postgresql(pg), pg.display);
    store->secrets_ = std::move(pg.secrets);
    return store;
}

std::unique_ptr<Store> Store::open(std::unique_ptr<SqlConnection> db, const std::string& name) {
    const bool postgresql = std::string(db->dialect()) == "postgresql";
    std::unique_ptr<Store> store(new Store(std::move(db), name));
    store->liveness_ =
        postgresql ? advisory_station_lock(*store->db_) : file_station_lock(store->display_);
    store->migrate();
    return store;
}

Store::Store(std::unique_ptr<SqlConnection> db, std::string display)
    : db_(std::move(db)), display_(std::move(display)) {}

Store::~Store() {
    try {
        close_station();
    } catch (...) {
        // the process's end drops the lock anyway
    }
}

int Store::known_schema_version(const char* dialect) {
    auto list = migrations_for(dialect);
    return list.empty() ? 0 : list.back().version;
}

int Store::schema_version() {
    auto rows = db_->query("SELECT version FROM schema_version", {});
    return rows.empty() ? 0 : static_cast<int>(to_int(rows[0][0]));
}

void Store::migrate() {
    const int known = known_schema_version(db_->dialect());
    // The common case, a database at this program's version, needs one read
    // and neither a lock nor a write; anything else takes the locked path.
    std::optional<int> current;
    try {
        auto rows = db_->query("SELECT version FROM schema_version", {});
        if (rows.size() == 1) current = static_cast<int>(to_int(rows[0][0]));
    } catch (const StoreError&) {
        // no schema yet
    }
    if (current && *current == known) return;
    WriteTransaction tx(*db_);
    if (std::string(db_->dialect()) == "postgresql")
        db_->query("SELECT pg_advisory_xact_lock(?)", {kMigrationLockKey});
    db_->query("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {});
    auto rows = db_->query("SELECT version FROM schema_version", {});
    int version = 0;
    if (rows.empty()) {
        db_->query("INSERT INTO schema_version (version) VALUES (0)", {});
    } else {
        version = static_cast<int>(to_int(rows[0][0]));
    }
    if (version > known) {
        throw StoreError(display_ + ": database schema version " + std::to_string(version) +
                         " is newer than this talvoline knows (" + std::to_string(known) +
                         "); use a newer talvoline");
    }
    if (version == known) return;  // nothing written: the rollback is harmless
    for (const Migration& m : migrations_for(db_->dialect())) {
        if (m.version <= version) continue;
        db_->exec_script(std::string(m.sql));
        db_->query("UPDATE schema_version SET version = ?", {std::int64_t{m.version}});
    }
    tx.commit();
}

void Store::lock_pool() {
    // SQLite's immediate transaction holds the whole file already.
    if (std::string(db_->dialect()) == "postgresql")
        db_->query("SELECT id FROM pool_lock WHERE id = 1 FOR UPDATE", {});
}

Range Store::add_range(Mac first, Mac last) {
    if (first > kMacMax || last > kMacMax) throw RangeRefused("address out of range");
    if (first > last)
        throw RangeRefused("reversed range: " + format_mac(first) + " is above " +
                           format_mac(last));
    // The all-zero address is no board's: a board showing it is unprogrammed.
    if (first == 0) throw RangeRefused("range holds 00:00:00:00:00:00, which is no address");
    // Both ends even in byte 0 and byte 0 the same: no multicast address inside.
    if (is_multicast(first) || is_multicast(last) || (first >> 40) != (last >> 40)) {
        Mac bad = is_multicast(first) ? first : last;
        if (!is_multicast(bad)) bad = ((first >> 40) + 1) << 40;
        throw RangeRefused("range holds the multicast address " + format_mac(bad) +
                           " (bit 0 of the first byte set)");
    }
    WriteTransaction tx(*db_);
    lock_pool();
    auto clash = db_->query(
        "SELECT first_mac, last_mac FROM ranges WHERE first_mac <= ? AND last_mac >= ? "
        "ORDER BY first_mac",
        {as_param(last), as_param(first)});
    if (!clash.empty()) {
        throw RangeRefused("range overlaps " + format_mac(static_cast<Mac>(to_int(clash[0][0]))) +
                           " - " + format_mac(static_cast<Mac>(to_int(clash[0][1]))) +
                           " of the pool");
    }
    auto rows =
        db_->query("INSERT INTO ranges (first_mac, last_mac, added) VALUES (?, ?, ?) RETURNING id",
                   {as_param(first), as_param(last), now_utc()});
    db_->query("INSERT INTO free_spans (first_mac, last_mac, range_id) VALUES (?, ?, ?)",
               {as_param(first), as_param(last), to_int(rows.at(0)[0])});
    tx.commit();
    return Range{to_int(rows.at(0)[0]), first, last};
}

PoolStatus Store::pool_status() {
    PoolStatus status;
    WriteTransaction tx(*db_);  // one consistent view of ranges and blocks
    lock_pool();
    std::uint64_t total = 0;
    for (const auto& r :
         db_->query("SELECT id, first_mac, last_mac FROM ranges ORDER BY first_mac", {})) {
        Range range{to_int(r[0]), static_cast<Mac>(to_int(r[1])), static_cast<Mac>(to_int(r[2]))};
        total += range.last - range.first + 1;
        status.ranges.push_back(range);
    }
    for (const auto& r :
         db_->query("SELECT state, SUM(mac_count) FROM blocks GROUP BY state", {})) {
        auto count = static_cast<std::uint64_t>(to_int(r[1]));
        std::string state = to_text(r[0]);
        if (state == "reserved") status.reserved = count;
        if (state == "used") status.used = count;
        if (state == "spoiled") status.spoiled = count;
    }
    count_leases(status);
    status.free = total - status.reserved - status.used - status.spoiled;
    for (const auto& r : db_->query(
             "SELECT first_mac, mac_count FROM blocks WHERE state = 'spoiled' ORDER BY first_mac",
             {})) {
        auto first = static_cast<Mac>(to_int(r[0]));
        for (std::int64_t i = 0; i < to_int(r[1]); ++i)
            status.spoiled_addresses.push_back(first + static_cast<Mac>(i));
    }
    std::sort(status.spoiled_addresses.begin(), status.spoiled_addresses.end());
    tx.commit();
    return status;
}

std::vector<Range> Store::ranges() {
    std::vector<Range> list;
    for (const auto& r :
         db_->query("SELECT id, first_mac, last_mac FROM ranges ORDER BY first_mac", {}))
        list.push_back(
            {to_int(r[0]), static_cast<Mac>(to_int(r[1])), static_cast<Mac>(to_int(r[2]))});
    return list;
}

std::uint64_t Store::free_count() {
    auto rows = db_->query("SELECT COALESCE(SUM(last_mac - first_mac + 1), 0) FROM free_spans", {});
    return rows.empty() ? 0 : static_cast<std::uint64_t>(to_int(rows[0][0]));
}

Station Store::register_station(const std::string& name, const std::string& machine) {
    if (station_) throw StoreError("this run is registered already as station " + station_->name);
    if (name.empty()) throw StoreError("a station needs a name");
    Station s{0, name, host_name(), static_cast<std::int64_t>(getpid()), machine};
    // A name is one station: another PC's live station of this name would
    // take this one's blocks for its own (and spoil them when it dies).
    if (!machine.empty()) {
        for (const auto& r : db_->query(
                 "SELECT id, host FROM stations WHERE name = ? AND ended IS NULL AND machine IS "
                 "NOT NULL AND machine <> ?",
                 {name, machine}))
            if (liveness_->alive(to_int(r[0])))
                throw StationRefused("station \"" + name + "\" is running on another PC (" +
                                     to_text(r[1]) +
                                     "): give each PC a station name of its own (--station)");
    }
    // Lost with a crash of the system before the first reservation, the row
    // leaves nothing behind; the reservation's commit makes it durable.
    WriteTransaction tx(*db_, WriteTransaction::Flush::lazily);
    auto rows = db_->query(
        "INSERT INTO stations (name, host, pid, started, machine) VALUES (?, ?, ?, ?, ?) "
        "RETURNING id",
        {s.name, s.host, s.pid, now_utc(),
         machine.empty() ? SqlValue(std::monostate{}) : SqlValue(machine)});
    s.id = to_int(rows.at(0)[0]);
    liveness_->hold(s.id);  // before the row is visible to any other run
    try {
        tx.commit();
    } catch (...) {
        liveness_->drop();
        throw;
    }
    station_ = s;
    return s;
}

void Store::close_station() {
    if (!station_) return;
    std::int64_t id = station_->id;
    station_.reset();
    // Lost with a crash of the system, the station still counts as ended:
    // its lock is gone.
    WriteTransaction tx(*db_, WriteTransaction::Flush::lazily);
    db_->query("UPDATE stations SET ended = ? WHERE id = ?", {now_utc(), id});
    db_->query("DELETE FROM board_claims WHERE station_id = ?", {id});
    tx.commit();
    liveness_->drop();
}

const Station& Store::require_station() const {
    if (!station_) throw StoreError("internal error: no station registered");
    return *station_;
}

std::optional<Reservation> Store::reserve(const std::string& slot, int count) {
    auto blocks = reserve_blocks({{slot, count}});
    return blocks.at(0);
}

std::vector<std::optional<Reservation>> Store::reserve_blocks(
    const std::vector<std::pair<std::string, int>>& wanted) {
    const Station& me = require_station();
    for (const auto& [slot, count] : wanted)
        if (count < 1 || count > kMaxBlock)
            throw StoreError("a block of " + std::to_string(count) + " addresses is not possible");
    WriteTransaction tx(*db_);
    lock_pool();
    std::vector<std::optional<Reservation>> blocks = place_blocks(wanted);
    // One INSERT for the whole batch; RETURNING gives each row's id with its
    // first address, since the order of its rows is not promised.
    std::string sql =
        "INSERT INTO blocks (range_id, first_mac, mac_count, state, station_id, slot, reserved) "
        "VALUES ";
    std::vector<SqlValue> params;
    const std::string now = now_utc();
    for (auto& b : blocks) {
        if (!b) continue;
        if (!params.empty()) sql += ", ";
        sql += "(?, ?, ?, 'reserved', ?, ?, ?)";
        b->station_id = me.id;
        b->station = me.name;
        b->reserved_at = now;
        params.insert(params.end(),
                      {b->id, as_param(b->first), std::int64_t{b->count}, me.id, b->slot, now});
    }
    if (!params.empty()) {
        for (const auto& row : db_->query(sql + " RETURNING id, first_mac", params)) {
            const auto first = static_cast<Mac>(to_int(row[1]));
            for (auto& b : blocks)
                if (b && b->first == first) b->id = to_int(row[0]);
        }
    }
    tx.commit();
    return blocks;
}

// Where the blocks of `wanted` go, each the lowest free block of its size
// after the ones before it, inside the caller's transaction (which holds the
// pool's lock). The free-space index is read a page of spans at a time, from
// the lowest, as the batch needs them (nearly always one page, however many
// blocks are on record); the placer shares them out, and the spans it used
// are written back as they are left. The returned reservations hold the
// range's id in `id` until the caller inserts them.
std::vector<std::optional<Reservation>> Store::place_blocks(
    const std::vector<std::pair<std::string, int>>& wanted) {
    BlockPlacer placer;
    std::vector<FreeGap> read;
    bool all_read = false;
    auto read_page = [&] {
        std::vector<SqlRow> rows;
        if (read.empty())
            rows = db_->query(
                "SELECT first_mac, last_mac, range_id FROM free_spans ORDER BY first_mac LIMIT ?",
                {std::int64_t{kSpanPage}});
        else
            rows = db_->query(
                "SELECT first_mac, last_mac, range_id FROM free_spans WHERE first_mac > ? ORDER "
                "BY first_mac LIMIT ?",
                {as_param(read.back().first), std::int64_t{kSpanPage}});
        for (const auto& r : rows) {
            FreeGap g{to_int(r[2]), static_cast<Mac>(to_int(r[0])), static_cast<Mac>(to_int(r[1]))};
            read.push_back(g);
            placer.add(g);
        }
        all_read = rows.size() < static_cast<size_t>(kSpanPage);
    };
    std::vector<std::optional<Reservation>> placed;
    for (const auto& [slot, count] : wanted) {
        auto block = placer.take(count);
        while (!block && !all_read) {
            read_page();
            block = placer.take(count);
        }
        if (block)
            placed.push_back(
                Reservation{block->range_id, block->first, count, 0, "", slot, "", "", ""});
        else
            placed.push_back(std::nullopt);
    }
    // The spans as the placer left them: those it changed replaced.
    auto same = [](const FreeGap& a, const FreeGap& b) {
        return a.first == b.first && a.last == b.last;
    };
    const auto& left = placer.gaps();
    std::string gone, added;
    std::vector<SqlValue> gone_params, added_params;
    for (const FreeGap& g : read)
        if (std::none_of(left.begin(), left.end(), [&](const FreeGap& l) { return same(l, g); })) {
            gone += gone.empty() ? "?" : ", ?";
            gone_params.emplace_back(as_param(g.first));
        }
    for (const FreeGap& l : left)
        if (std::none_of(read.begin(), read.end(), [&](const FreeGap& g) { return same(l, g); })) {
            added += added.empty() ? "(?, ?, ?)" : ", (?, ?, ?)";
            added_params.insert(added_params.end(),
                                {as_param(l.first), as_param(l.last), l.range_id});
        }
    if (!gone.empty())
        db_->query("DELETE FROM free_spans WHERE first_mac IN (" + gone + ")", gone_params);
    if (!added.empty())
        db_->query("INSERT INTO free_spans (first_mac, last_mac, range_id) VALUES " + added,
                   added_params);
    return placed;
}

// A released block's addresses back in the free-space index, joined with the
// spans of its range just below and just above it (inside the caller's
// transaction, which holds the pool's lock).
void Store::free_addresses(std::int64_t range_id, Mac first, int count) {
    Mac lo = first;
    Mac hi = first + static_cast<Mac>(count - 1);
    std::vector<SqlValue> gone;
    auto below = db_->query(
        "SELECT first_mac, last_mac, range_id FROM free_spans WHERE first_mac < ? ORDER BY "
        "first_mac DESC LIMIT 1",
        {as_param(first)});
    if (!below.empty() && to_int(below[0][2]) == range_id &&
        static_cast<Mac>(to_int(below[0][1])) + 1 == first) {
        lo = static_cast<Mac>(to_int(below[0][0]));
        gone.emplace_back(as_param(lo));
    }
    auto above =
        db_->query("SELECT first_mac, last_mac, range_id FROM free_spans WHERE first_mac = ?",
                   {as_param(hi + 1)});
    if (!above.empty() && to_int(above[0][2]) == range_id) {
        gone.emplace_back(as_param(hi + 1));
        hi = static_cast<Mac>(to_int(above[0][1]));
    }
    if (!gone.empty())
        db_->query(std::string("DELETE FROM free_spans WHERE first_mac IN (") +
                       (gone.size() == 1 ? "?" : "?, ?") + ")",
                   gone);
    db_->query("INSERT INTO free_spans (first_mac, last_mac, range_id) VALUES (?, ?, ?)",
               {as_param(lo), as_param(hi), range_id});
}

void Store::insert_board(const BoardRecord& b, std::optional<std::int64_t> block_id) {
    insert_boards({{&b, block_id}});
}

// The records in one INSERT (one round trip however many boards).
void Store::insert_boards(
    const std::vector<std::pair<const BoardRecord*, std::optional<std::int64_t>>>& records) {
    std::string sql =
        "INSERT INTO boards (block_id, machine, record_key, " + board_columns() + ") VALUES ";
    std::string row = "(?, ?, ?";
    SqlValue machine = std::monostate{};
    if (station_ && !station_->machine.empty()) machine = station_->machine;
    for (size_t i = 0; i < kBoardFields.size(); ++i) row += ", ?";
    row += ")";
    std::vector<SqlValue> params;
    for (const auto& [b, block_id] : records) {
        if (!params.empty()) sql += ", ";
        sql += row;
        SqlValue block = std::monostate{};
        if (block_id) block = *block_id;
        params.push_back(block);
        params.push_back(machine);
        params.push_back(b->record_key.empty() ? SqlValue(std::monostate{})
                                               : SqlValue(b->record_key));
        for (const BoardField& f : kBoardFields) params.push_back(f.get(*b));
    }
    if (!params.empty()) db_->query(sql, params);
}

// Moves a reserved block to `state` ("used", "spoiled", or nullptr: released)
// and writes `record` (if any) in the same transaction.
void Store::finish_block(const Reservation& block, const char* state, BoardRecord* record,
                         bool must_be_own) {
    WriteTransaction tx(*db_);
    settle_block(block, state, record, must_be_own);
    tx.commit();
}

// finish_block's work inside the caller's transaction.
void Store::settle_block(const Reservation& block, const char* state, BoardRecord* record,
                         bool must_be_own) {
    std::vector<SqlRow> hit;
    std::string who = must_be_own ? " AND station_id = ?" : "";
    // The parameters in the statements' order, each appended: GCC 12 at -O3
    // takes the variants moved by an insert at the front for uninitialized.
    std::vector<SqlValue> params;
    if (state) {
        params.emplace_back(std::string(state));
        params.emplace_back(now_utc());
    }
    params.emplace_back(block.id);
    if (must_be_own) params.emplace_back(require_station().id);
    if (state) {
        hit = db_->query(
            "UPDATE blocks SET state = ?, resolved = ? WHERE id = ? AND state = "
            "'reserved'" +
                who + " RETURNING id",
            params);
    } else {
        lock_pool();
        hit = db_->query("DELETE FROM blocks WHERE id = ? AND state = 'reserved'" + who +
                             " RETURNING id, range_id, first_mac, mac_count",
                         params);
        if (!hit.empty())
            free_addresses(to_int(hit[0][1]), static_cast<Mac>(to_int(hit[0][2])),
                           static_cast<int>(to_int(hit[0][3])));
    }
    if (hit.empty()) {
        throw StoreError("the block " + format_mac(block.first) + " (" +
                         std::to_string(block.count) + ") is no longer reserved for this run");
    }
    if (record) {
        if (record->station.empty()) record->station = station_ ? station_->name : block.station;
        if (record->finished.empty()) record->finished = now_utc();
        if (state) {
            record->mac = block.first;
            record->mac_count = block.count;
        } else {
            record->mac.reset();
            record->mac_count = 0;
        }
        insert_board(*record, state ? std::optional<std::int64_t>(block.id) : std::nullopt);
    }
}

void Store::mark_used(const Reservation& block, BoardRecord record) {
    record.result = "ok";
    finish_block(block, "used", &record, true);
}

// One UPDATE for the blocks and one INSERT for the records, whatever the
// number of boards: the round trips of a shared commit stay four.
void Store::mark_used_all(std::vector<std::pair<Reservation, BoardRecord>> boards) {
    if (boards.empty()) return;
    const Station& me = require_station();
    WriteTransaction tx(*db_);
    const std::string now = now_utc();
    std::string sql =
        "UPDATE blocks SET state = 'used', resolved = ? WHERE state = 'reserved' AND "
        "station_id = ? AND id IN (";
    std::vector<SqlValue> params;
    params.emplace_back(now);
    params.emplace_back(me.id);
    for (size_t i = 0; i < boards.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        params.emplace_back(std::in_place_index<1>, boards[i].first.id);
    }
    const auto hit = db_->query(sql + ") RETURNING id", params);
    std::vector<std::pair<const BoardRecord*, std::optional<std::int64_t>>> records;
    for (auto& [block, record] : boards) {
        const bool found = std::any_of(hit.begin(), hit.end(),
                                       [&](const SqlRow& r) { return to_int(r[0]) == block.id; });
        if (!found)
            throw StoreError("the block " + format_mac(block.first) + " (" +
                             std::to_string(block.count) + ") is no longer reserved for this run");
        record.result = "ok";
        if (record.station.empty()) record.station = me.name;
        if (record.finished.empty()) record.finished = now;
        record.mac = block.first;
        record.mac_count = block.count;
        records.emplace_back(&record, block.id);
    }
    insert_boards(records);
    tx.commit();
}

void Store::release(const Reservation& block, std::optional<BoardRecord> failure) {
    if (failure) failure->result = "failed";
    finish_block(block, nullptr, failure ? &*failure : nullptr, true);
}

void Store::spoil(const Reservation& block, BoardRecord failure) {
    failure.result = "failed";
    finish_block(block, "spoiled", &failure, true);
}

void Store::record_failure(BoardRecord failure) {
    failure.result = "failed";
    if (failure.station.empty()) failure.station = require_station().name;
    if (failure.finished.empty()) failure.finished = now_utc();
    failure.mac.reset();
    failure.mac_count = 0;
    WriteTransaction tx(*db_);
    insert_board(failure, std::nullopt);
    tx.commit();
}

bool Store::station_alive(std::int64_t id) {
    if (station_ && station_->id == id) return true;
    return liveness_->alive(id);
}

std::vector<Reservation> Store::dead_reservations() {
    std::vector<Reservation> dead;
    auto rows = db_->query(
        std::string(kReservationColumns) + "WHERE b.state = 'reserved' ORDER BY b.first_mac", {});
    std::vector<std::pair<std::int64_t, bool>> seen;
    for (const auto& r : rows) {
        Reservation res = reservation_of(r);
        if (station_ && res.station_id == station_->id) continue;
        auto it = std::find_if(seen.begin(), seen.end(),
                               [&](const auto& s) { return s.first == res.station_id; });
        if (it == seen.end()) {
            seen.emplace_back(res.station_id, station_alive(res.station_id));
            it = seen.end() - 1;
        }
        if (!it->second) dead.push_back(res);
    }
    return dead;
}

bool Store::resolve_spoiled(const Reservation& block) {
    if (station_alive(block.station_id)) return false;
    return settle_dead(block, "spoiled", nullptr);
}

bool Store::resolve_used(const Reservation& block, BoardRecord record) {
    if (station_alive(block.station_id)) return false;
    record.result = "ok";
    if (record.station.empty()) record.station = block.station;
    if (record.slot.empty()) record.slot = block.slot;
    return settle_dead(block, "used", &record);
}

bool Store::settle_dead(const Reservation& block, const char* state, BoardRecord* record) {
    try {
        finish_block(block, state, record, false);
    } catch (const StoreError&) {
        // Another run settled the block first: not an error of this one.
        if (!db_->query("SELECT 1 FROM blocks WHERE id = ? AND state = 'reserved'", {block.id})
                 .empty())
            throw;
        return false;
    }
    liveness_->forget(block.station_id);
    return true;
}

std::vector<BoardRecord> Store::boards() {
    std::vector<BoardRecord> list;
    for (const auto& r : db_->query(board_select() + "ORDER BY id", {}))
        list.push_back(board_of(r));
    return list;
}

std::optional<BoardRecord> Store::ok_board_with_mac(Mac mac) {
    auto rows =
        db_->query(board_select() + "WHERE mac = ? AND result = 'ok' ORDER BY id DESC LIMIT 1",
                   {format_mac(mac)});
    if (rows.empty()) return std::nullopt;
    return board_of(rows[0]);
}

Store::Claim Store::claim_board(const std::string& slot) {
    return claim_boards({slot}).at(0);
}

// One transaction for the boards, committed without a disk wait: a claim lost
// with a crash of the system belonged to a station that is dead then. The
// free boards are claimed with one INSERT, in slot order (two stations
// claiming the same boards at once take them in the same order, so neither
// waits for a board the other waits on); the holders of the rest are read
// with one query.
std::vector<Store::Claim> Store::claim_boards(const std::vector<std::string>& slots) {
    if (slots.empty()) return {};
    const Station& me = require_station();
    const std::string now = now_utc();
    std::vector<std::string> sorted = slots;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    WriteTransaction tx(*db_, WriteTransaction::Flush::lazily);
    std::map<std::string, Claim> got;
    for (size_t from = 0; from < sorted.size(); from += kSlotsPerQuery) {
        const size_t to = std::min(sorted.size(), from + kSlotsPerQuery);
        // The INSERT waits for a concurrent claim of the same board to
        // commit or roll back, so of two stations claiming at once one gets
        // the board.
        std::string rows;
        std::vector<SqlValue> params;
        for (size_t i = from; i < to; ++i) {
            rows += i == from ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
            params.insert(params.end(), {me.machine, sorted[i], me.id, now});
        }
        for (const auto& r :
             db_->query("INSERT INTO board_claims (machine, slot, station_id, claimed) VALUES " +
                            rows + " ON CONFLICT (machine, slot) DO NOTHING RETURNING slot",
                        params))
            got[to_text(r[0])] = Claim::claimed;
        std::string held;
        std::vector<SqlValue> held_params{me.machine};
        for (size_t i = from; i < to; ++i) {
            if (got.count(sorted[i])) continue;
            held += held.empty() ? "?" : ", ?";
            held_params.emplace_back(sorted[i]);
        }
        if (held.empty()) continue;
        for (const auto& r : db_->query(
                 "SELECT slot, station_id FROM board_claims WHERE machine = ? AND slot IN (" +
                     held + ")",
                 held_params))
            got[to_text(r[0])] = take_over(to_text(r[0]), to_int(r[1]), now);
    }
    tx.commit();
    std::vector<Claim> claims;
    for (const std::string& slot : slots) {
        auto it = got.find(slot);
        // Given up between the INSERT and the look: the next try gets it.
        claims.push_back(it == got.end() ? Claim::held : it->second);
    }
    return claims;
}

// The claim of a board that `holder` holds: this station's own, a live
// station's, or a dead one's, taken over (of two stations taking it over at
// once one does).
Store::Claim Store::take_over(const std::string& slot, std::int64_t holder,
                              const std::string& now) {
    const Station& me = require_station();
    if (holder == me.id) return Claim::claimed;
    if (station_alive(holder)) return Claim::held;
    if (db_->query("UPDATE board_claims SET station_id = ?, claimed = ? WHERE machine = ? AND "
                   "slot = ? AND station_id = ? RETURNING station_id",
                   {me.id, now, me.machine, slot, holder})
            .empty())
        return Claim::held;
    return Claim::taken_over;
}

// Lost with a crash of the system, the claims stay a dead station's, which
// the next claim takes over.
void Store::release_claims(const std::vector<std::string>& slots) {
    if (slots.empty()) return;
    const Station& me = require_station();
    std::string sql = "DELETE FROM board_claims WHERE machine = ? AND station_id = ? AND slot IN (";
    std::vector<SqlValue> params{me.machine, me.id};
    for (size_t i = 0; i < slots.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        params.emplace_back(slots[i]);
    }
    WriteTransaction tx(*db_, WriteTransaction::Flush::lazily);
    db_->query(sql + ")", params);
    tx.commit();
}

std::optional<BoardRecord> Store::board_on_record(const std::string& slot) {
    return boards_on_record({slot}).at(0);
}

// One index look-up (machine, slot, result, id) per slot, all in one query:
// the slots as a table of values, each row's newest record picked by a
// subquery; records written before the machine identity are found by the
// station's name when the PC has none for the slot.
std::vector<std::optional<BoardRecord>> Store::boards_on_record(
    const std::vector<std::string>& slots) {
    const Station& me = require_station();
    std::vector<std::optional<BoardRecord>> found(slots.size());
    for (size_t from = 0; from < slots.size(); from += kSlotsPerQuery) {
        const size_t to = std::min(slots.size(), from + kSlotsPerQuery);
        std::string values;
        std::vector<SqlValue> params{me.machine, me.name};
        for (size_t i = from; i < to; ++i) {
            values += i == from ? "(?)" : ", (?)";
            params.emplace_back(slots[i]);
        }
        const auto rows = db_->query(
            board_select() +
                "WHERE id IN (SELECT COALESCE("
                "(SELECT b.id FROM boards b WHERE b.machine = ? AND b.slot = s.column1 AND "
                "b.result = 'ok' AND b.mac IS NOT NULL ORDER BY b.id DESC LIMIT 1), "
                "(SELECT b.id FROM boards b WHERE b.machine IS NULL AND b.slot = s.column1 AND "
                "b.result = 'ok' AND b.station = ? AND b.mac IS NOT NULL ORDER BY b.id DESC "
                "LIMIT 1)) FROM (VALUES " +
                values + ") AS s)",
            params);
        for (const auto& row : rows) {
            BoardRecord record = board_of(row);
            for (size_t i = from; i < to; ++i)
                if (slots[i] == record.slot) found[i] = record;
        }
    }
    return found;
}

bool Store::reserved_by_live_station(Mac mac) {
    auto rows =
        db_->query("SELECT station_id FROM blocks WHERE first_mac = ? AND state = 'reserved'",
                   {as_param(mac)});
    return !rows.empty() && station_alive(to_int(rows[0][0]));
}

}  // namespace talvoline
