// A station's lease cache: a SQLite file of its own (synchronous FULL) that
// holds the addresses the station leased from the line's database, the
// blocks it gave boards from them, and the boards' records that are still to
// be sent to the database. A station programs from it while the database
// does not answer.
//
// Life of a block from the lease:
//   give()          the lowest block that fits (inside one range and the
//                   tool's counter), committed before the board is touched;
//   finish_block()  the board's record with what became of the block: used
//                   or spoiled (the record carries it to the database), or
//                   released (back into the lease);
//   unsent(), mark_sent()  the records the database has not got yet.
// A run that dies leaves its given blocks behind: given_blocks() finds them
// for the next run on this cache.
//
// One process at a time uses a cache file: open() takes a lock beside it
// (FILE.lock) that the system drops however the process ends; a child the
// process forks shares it and opens the file without the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line/store/sql.h"
#include "line/store/store.h"

namespace talvoline {

// The lease as the cache holds it.
struct CacheState {
    std::int64_t lease_id = 0;  // the database's lease; 0: none taken yet
    std::string database;       // the line's database, as it may be printed
    std::string station;
    std::string machine;
    std::int64_t lease_seconds = 0;  // the line's lease time when last renewed
    // This PC's clock (s since 1970) when the last renewal that succeeded
    // was sent: the lease is used until lease_seconds after it.
    std::int64_t renewed = 0;
    bool reclaimed = false;       // the database said the lease was taken back
    std::uint64_t left = 0;       // addresses to give
    std::uint64_t returning = 0;  // addresses being returned
    std::uint64_t given = 0;      // addresses of blocks given, the board's record not written
    std::uint64_t used = 0;       // addresses of this lease that boards got (used or spoiled)
    std::uint64_t unsent = 0;     // records not sent yet
    std::int64_t returns = 0;     // returns begun so far
};

class LeaseCache {
public:
    // Opens (creates) the cache file. `lock`: take the file's lock first;
    // refused (StoreError) while another process holds it.
    static std::unique_ptr<LeaseCache> open(const std::string& path, bool lock = true);
    ~LeaseCache();
    LeaseCache(const LeaseCache&) = delete;
    LeaseCache& operator=(const LeaseCache&) = delete;

    const std::string& path() const { return path_; }
    // The key this file made for itself: the database gives the station's
    // lease to one file only (Store::take_lease).
    const std::string& holder() const { return holder_; }
    CacheState state();
    // Refuses (StoreError) a cache of another line (its database's line id),
    // station or PC; binds an unused cache to them. `database`: how the
    // line's database may be printed.
    void check_owner(const std::string& line_id, const std::string& database,
                     const std::string& station, const std::string& machine);

    // After the database added `spans` to lease `lease_id` (and renewed it):
    // they are the station's to give. `sent_at`: this PC's clock when the
    // call was sent. `ranges`: the pool's, for the image check offline.
    void add_spans(std::int64_t lease_id, std::int64_t lease_seconds, std::int64_t sent_at,
                   const std::vector<LeaseSpan>& spans, const std::vector<Range>& ranges);
    // After a renewal: `held` is every address the database keeps in the
    // lease; those the cache does not know of (a take whose answer was lost)
    // become the station's to give, unless a return began after `returns`
    // (CacheState::returns read before the renewal was sent).
    void renewed(std::int64_t lease_id, std::int64_t lease_seconds, std::int64_t sent_at,
                 const std::vector<LeaseSpan>& held, std::int64_t returns);
    // The database took the lease back: nothing more is given from it.
    void reclaimed();
    // True while blocks may be given: a lease not reclaimed whose last
    // renewal was sent less than its lease time before `now` (this PC's
    // clock; a clock that went back stops the lease too).
    bool usable(std::int64_t now);

    // A block of `count` for `slot`, committed; nullopt when the lease holds
    // none. The reservation's lease_key is its record's key.
    std::optional<Reservation> give(const std::string& slot, int count);
    // The board's record and its block's end ("used", "spoiled" or
    // "released") in one transaction. The record is written with the
    // block's addresses (used, spoiled) or without (released).
    void finish_block(const Reservation& block, const std::string& outcome, BoardRecord record);
    // A record of a board without a block from the lease (a database block,
    // or none), to be sent.
    void add_record(SentRecord record);

    std::vector<SentRecord> unsent(size_t limit);
    void mark_sent(const std::vector<std::string>& keys);

    // Marks every address left to give as returning; every returning span.
    std::vector<LeaseSpan> start_return();
    // The database has them back: the returning spans leave the cache.
    void finish_return();

    // Blocks given without a record (their run died).
    std::vector<Reservation> given_blocks();
    // The newest "ok" record of `slot` the cache holds.
    std::optional<BoardRecord> newest_ok(const std::string& slot);
    std::vector<Range> ranges();

private:
    LeaseCache(std::string path, std::unique_ptr<SqlConnection> db, int lock_fd);
    void migrate();
    void put_back(std::int64_t range_id, Mac first, Mac last);
    void insert_record(const SentRecord& record);

    std::string path_;
    std::string holder_;
    std::unique_ptr<SqlConnection> db_;
    int lock_fd_ = -1;
};

// A new record key: 128 random bits as hex.
std::string new_record_key();

}  // namespace talvoline
