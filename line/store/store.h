// The store of talvoline: the MAC address pool, the stations of the line and
// the production log, on a SQLite file or a shared PostgreSQL database.
//
// Life of a board's block, as the station drives it:
//   reserve()      a block of consecutive addresses for a slot, committed
//                  before the board is touched;
//   mark_used()    the board verified with the block: the block becomes used
//                  and the board's record is written, in one transaction;
//   release()      the board failed before its first EEPROM write: the
//                  addresses are free again;
//   spoil()        any later failure: the addresses are never given again.
// A station registers before it reserves; a station that dies leaves its
// reserved blocks behind, and dead_reservations() finds them for the next
// run, which settles each with resolve_used() (the board verifies holding the
// block) or resolve_spoiled().
//
// Every method is one transaction and throws StoreError (sql.h) on a failure
// of the database, RangeRefused on a range the pool does not take. A Store
// is one connection: use it from one thread, and never in a forked child
// (workers report to the parent, which alone talks to the database).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "line/store/mac.h"
#include "line/store/sql.h"

namespace talvoline {

class StationLock;

// A registration refused: the name is in use by a live station of another PC.
class StationRefused : public StoreError {
public:
    using StoreError::StoreError;
};

// A lease call refused (pool reclaim before the lease ran out, a return to a
// reclaimed lease); the text says why.
class LeaseRefused : public StoreError {
public:
    using StoreError::StoreError;
};

// A lease call refused because another lease file holds the station's
// lease; like a refused registration it ends a run before any board.
class LeaseHeld : public StationRefused {
public:
    using StationRefused::StationRefused;
};

// A range refused by pool add; the text says why.
class RangeRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Range {
    std::int64_t id = 0;
    Mac first = 0;
    Mac last = 0;  // inclusive
};

// A station's lease as the line's database keeps it.
struct LeaseInfo {
    std::int64_t id = 0;
    std::string station;  // the station's name and PC
    std::string machine;
    std::string host;
    std::int64_t renewed = 0;  // the database's clock at the last renewal (s since 1970)
    std::int64_t expires = 0;  // renewed + the line's lease time
    std::uint64_t left = 0;    // addresses no record has reached yet
    bool reclaimed = false;    // taken back by pool reclaim
};

struct PoolStatus {
    std::vector<Range> ranges;   // by first address
    std::uint64_t free = 0;      // counts of addresses
    std::uint64_t reserved = 0;  // leased addresses included
    std::uint64_t used = 0;
    std::uint64_t spoiled = 0;           // addresses of reclaimed leases included
    std::uint64_t leased = 0;            // the part of `reserved` that leases hold
    std::vector<LeaseInfo> leases;       // the leases in use, by station
    std::vector<Mac> spoiled_addresses;  // ascending, for the operator
};

struct Station {
    std::int64_t id = 0;
    std::string name;
    std::string host;
    std::int64_t pid = 0;
    std::string machine;  // the PC's identity; empty in rows of earlier versions
};

struct Reservation {
    std::int64_t id = 0;  // the block
    Mac first = 0;
    int count = 0;
    std::int64_t station_id = 0;
    std::string station;  // name of the station that reserved it
    std::string slot;
    std::string reserved_at;
    std::string machine;  // of the station that reserved it; empty: unknown
    // A block given from the station's lease (its cache file), not by the
    // database: the key of its record. Empty: a block of the database.
    std::string lease_key;
};

// Addresses first..last (inclusive) of range `range_id`, held by a lease.
struct LeaseSpan {
    std::int64_t range_id = 0;
    Mac first = 0;
    Mac last = 0;
};

// One line of the production log.
struct BoardRecord {
    std::string station;  // the registered station's name when left empty
    std::string slot;     // BB:DD.F
    std::string chip;
    int ports = 1;
    std::string old_mac;     // the board's address before the run; empty: unknown
    std::optional<Mac> mac;  // first address of the block; the store fills it
    int mac_count = 0;       // the store fills it
    std::string serial;
    std::string image_sha256;
    std::string started;   // UTC texts, see now_utc()
    std::string finished;  // now_utc() when left empty
    std::string result;    // "ok" or "failed"; the store sets it
    std::string error;
    // The key a station gave the record it wrote locally first (empty: a
    // record written here at once); not one of the log's fields.
    std::string record_key;
};

// A board's record written at a station first (its cache file) and sent to
// the database later, each once: `key` is unique and made at the station.
struct SentRecord {
    std::string key;
    // Where the board's block came from: the station's lease (`ref` is the
    // lease's id) or the database (`ref` is the block's id, reserved before
    // the database stopped answering).
    enum class Source { lease, database };
    Source source = Source::lease;
    std::int64_t ref = 0;
    Mac first = 0;  // the block (count 0: the board got none)
    int count = 0;
    // What became of the block: "used", "spoiled", "released" (free again;
    // of a database block only: a lease's released block stays in the lease).
    std::string outcome;
    BoardRecord record;  // result, mac and mac_count as they are to be stored
};

// The current time as 2026-01-31T12:00:00Z.
std::string now_utc();
// A time in seconds since 1970 as the same text.
std::string utc_text(std::int64_t seconds);

class Store {
public:
    // Opens the database (a SQLite path, or a PostgreSQL URL or keyword
    // string: see classify_database() in url.h) and brings its schema up to
    // date. A schema newer than this program knows is refused; a database
    // text refused for its form throws DatabaseRefused. `timeout_ms` (not
    // 0): the bound on the connection and on every statement of a
    // PostgreSQL database (see PgTarget).
    static std::unique_ptr<Store> open(const std::string& db, int timeout_ms = 0);
    // The same on a connection the caller made (a test's, wrapped around a
    // backend's). `name`: the SQLite file's path (its station locks lie
    // beside it), or the PostgreSQL database as it may be printed.
    static std::unique_ptr<Store> open(std::unique_ptr<SqlConnection> db, const std::string& name);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The database as it may be printed (no password).
    const std::string& display_name() const { return display_; }
    // The passwords that the database text itself carries (PostgreSQL).
    const std::vector<std::string>& secrets() const { return secrets_; }
    // The schema version of the database (after migration).
    int schema_version();
    // The newest schema version this program knows.
    static int known_schema_version(const char* dialect);

    // --- the pool
    // Adds the inclusive range FIRST..LAST. Refused: a reversed range, one
    // holding a multicast address, one overlapping a range of the pool.
    Range add_range(Mac first, Mac last);
    PoolStatus pool_status();
    // The ranges alone, and the count of free addresses alone (one query each).
    std::vector<Range> ranges();
    std::uint64_t free_count();

    // --- stations
    // Registers this process as a station of the line and holds a liveness
    // lock until close_station(), the Store's end or the process's death.
    // `machine` identifies the PC; a live station of the same name on
    // another PC makes the registration fail (StationRefused).
    Station register_station(const std::string& name, const std::string& machine = "");
    // Ends the registration; reserved blocks left over become dead ones.
    void close_station();
    const std::optional<Station>& station() const { return station_; }

    // --- a board's block (needs a registered station)
    // Reserves the lowest free block of `count` consecutive addresses that
    // lies inside one range and inside the tool's 24-bit counter, so that
    // -M with its first address gives the board exactly these addresses.
    // nullopt when the pool has no such block.
    std::optional<Reservation> reserve(const std::string& slot, int count);
    // Several blocks (slot, count) in one transaction, each as reserve() would
    // place it after the ones before; nullopt for those the pool cannot give.
    std::vector<std::optional<Reservation>> reserve_blocks(
        const std::vector<std::pair<std::string, int>>& wanted);
    void mark_used(const Reservation& block, BoardRecord record);
    // Several boards that verified, each block used with its record, all in
    // one transaction (one commit for boards finishing together).
    void mark_used_all(std::vector<std::pair<Reservation, BoardRecord>> boards);
    void release(const Reservation& block, std::optional<BoardRecord> failure = std::nullopt);
    void spoil(const Reservation& block, BoardRecord failure);
    // A failed board that never had a block.
    void record_failure(BoardRecord failure);

    // --- the claim of a board (a slot of this station's PC)
    enum class Claim {
        claimed,     // the board is this station's now
        taken_over,  // ... from a station that died while it held it
        held         // a live station works on it
    };
    Claim claim_board(const std::string& slot);
    // The claims of several boards in one transaction.
    std::vector<Claim> claim_boards(const std::vector<std::string>& slots);
    // Gives up the claims of `slots` (those the station holds).
    void release_claims(const std::vector<std::string>& slots);

    // --- leases (lease_store.cpp)
    // How long a lease may be used without a renewal, in seconds.
    std::int64_t lease_seconds();
    void set_lease_seconds(std::int64_t seconds);
    // The line's identity, made with the database's lease tables.
    std::string line_id();
    // The database's clock, in seconds since 1970.
    std::int64_t database_time();
    // Adds up to `count` free addresses (the lowest) to the lease of this
    // station (its name and PC; a new lease when it has none), in one
    // transaction, and renews it; the spans added (none: the pool is empty).
    // `holder`: the key of the lease file asking; a lease held by another
    // file is refused (LeaseHeld), one without a holder becomes this one's.
    std::vector<LeaseSpan> take_lease(std::uint64_t count, LeaseInfo& lease,
                                      const std::string& holder = {});
    // The active lease of this station, renewed now; nullopt when it has
    // none. `spans`: every address it holds.
    std::optional<LeaseInfo> renew_lease(std::int64_t id, std::vector<LeaseSpan>* spans,
                                         const std::string& holder = {});
    // The active lease of this station held by the lease file `holder`,
    // renewed now (as renew_lease()); nullopt when there is none. For a file
    // that never learnt its lease's id: the answer to its first take lost.
    std::optional<LeaseInfo> held_lease(const std::string& holder, std::vector<LeaseSpan>* spans);
    // Frees the addresses of `spans` that lease `id` still holds (a second
    // return of the same spans frees nothing); the count freed. Throws
    // LeaseRefused when the lease was reclaimed (nothing is freed then).
    std::uint64_t return_lease(std::int64_t id, const std::vector<LeaseSpan>& spans);
    // Takes back the leases of station `name` (of every PC), whose
    // addresses then count as spoiled; the count taken back. Refused
    // (LeaseRefused, saying until when) while one may still be used.
    std::uint64_t reclaim_leases(const std::string& name);
    // The leases in use (not reclaimed), by station.
    std::vector<LeaseInfo> leases();
    // Puts the records on record (needs a registered station), each at
    // most once: a key on record already is left alone. A record's block
    // becomes used or spoiled (a lease's addresses leave the lease; a
    // reclaimed lease's too), or free again (a database block released).
    void send_records(const std::vector<SentRecord>& records);

    // --- blocks of dead stations
    // Reserved blocks whose station has ended or died (never this Store's own).
    std::vector<Reservation> dead_reservations();
    // Settle a dead block; false when it was no longer reserved (another run
    // settled it first).
    bool resolve_spoiled(const Reservation& block);
    bool resolve_used(const Reservation& block, BoardRecord record);

    // --- the production log
    std::vector<BoardRecord> boards();
    // The newest "ok" record of `slot` on this station's PC (a station of an
    // earlier version without a machine identity: of the same name).
    std::optional<BoardRecord> board_on_record(const std::string& slot);
    // The same for several slots in one query, in the order of `slots`.
    std::vector<std::optional<BoardRecord>> boards_on_record(const std::vector<std::string>& slots);
    // The newest "ok" record whose first address is `mac`.
    std::optional<BoardRecord> ok_board_with_mac(Mac mac);
    // True when `mac` is the first address of a block still reserved by a
    // live station (this one included): a board showing it is being
    // programmed, and its record is not written yet.
    bool reserved_by_live_station(Mac mac);

private:
    Store(std::unique_ptr<SqlConnection> db, std::string display);
    void migrate();
    void lock_pool();
    void hold_lease(std::int64_t id, const std::string& name,
                    const std::optional<std::string>& held_by, const std::string& holder);
    std::vector<std::optional<Reservation>> place_blocks(
        const std::vector<std::pair<std::string, int>>& wanted);
    bool station_alive(std::int64_t id);
    void free_addresses(std::int64_t range_id, Mac first, int count);
    Claim take_over(const std::string& slot, std::int64_t holder, const std::string& now);
    // Settles a dead station's block; false when another run settled it first.
    bool settle_dead(const Reservation& block, const char* state, BoardRecord* record);
    void finish_block(const Reservation& block, const char* state, BoardRecord* record,
                      bool must_be_own);
    void settle_block(const Reservation& block, const char* state, BoardRecord* record,
                      bool must_be_own);
    void insert_board(const BoardRecord& record, std::optional<std::int64_t> block_id);
    void insert_boards(
        const std::vector<std::pair<const BoardRecord*, std::optional<std::int64_t>>>& records);
    const Station& require_station() const;
    void send_batch(const std::vector<SentRecord>& records);
    void send_record(const SentRecord& sent);
    void count_leases(PoolStatus& status);

    std::unique_ptr<SqlConnection> db_;
    std::string display_;
    std::vector<std::string> secrets_;
    std::optional<Station> station_;
    std::unique_ptr<StationLock> liveness_;
};

}  // namespace talvoline
