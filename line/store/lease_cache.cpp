// The station's lease cache; see lease_cache.h.
#include "line/store/lease_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "line/store/board_fields.h"
#include "line/store/placement.h"
#include "line/store/store_values.h"

namespace talvoline {
namespace {

using values::as_param;
using values::to_int;
using values::to_mac;
using values::to_text;

// 16 bytes make a key of 32 hex digits, two for each byte.
constexpr int kKeyBytes = 16;
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a changed layout, a new board
// field included, does not reach old files by itself. This number is how migrate() tells such a
// file apart and refuses it.
constexpr int kCacheVersion = 1;

// The tables of the cache. `spans`: addresses of the lease to give (or being
// returned); `given`: blocks given to boards whose record is not written;
// `records`: the boards' records, sent or to be sent; `ranges`: the pool's
// ranges when the lease was last taken; `holder`: the key this file made for
// itself when it was created, by which the database knows the lease is this
// file's.
std::string schema() {
    // The board columns get no type, so SQLite keeps each value as it was bound: an integer stays
    // an integer, a text a text. Their names must not clash with the columns that `records` has of
    // its own, such as key or sent.
    std::string fields;
    for (const BoardField& f : kBoardFields) fields += ", " + std::string(f.name);
    // CHECK (id = 1) holds `lease` to a single row, which is why the updates elsewhere can do
    // without a WHERE. UNIQUE on given.first_mac refuses a second block that starts at an address
    // already given.
    return "CREATE TABLE IF NOT EXISTS cache_version (version INTEGER NOT NULL);"
           "CREATE TABLE IF NOT EXISTS lease (id INTEGER PRIMARY KEY CHECK (id = 1), "
           "lease_id INTEGER NOT NULL, line_id TEXT NOT NULL, database TEXT NOT NULL, station TEXT "
           "NOT NULL, "
           "machine TEXT NOT NULL, lease_seconds INTEGER NOT NULL, renewed INTEGER NOT NULL, "
           "reclaimed INTEGER NOT NULL, returns INTEGER NOT NULL DEFAULT 0);"
           "CREATE TABLE IF NOT EXISTS spans (first_mac INTEGER PRIMARY KEY, last_mac INTEGER "
           "NOT NULL, range_id INTEGER NOT NULL, to_return INTEGER NOT NULL);"
           "CREATE TABLE IF NOT EXISTS given (key TEXT PRIMARY KEY, lease_id INTEGER NOT NULL, "
           "first_mac INTEGER NOT NULL UNIQUE, mac_count INTEGER NOT NULL, range_id INTEGER NOT "
           "NULL, slot TEXT NOT NULL, given TEXT NOT NULL);"
           "CREATE TABLE IF NOT EXISTS records (seq INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT "
           "NOT NULL UNIQUE, source TEXT NOT NULL, ref INTEGER NOT NULL, block_first INTEGER NOT "
           "NULL, block_count INTEGER NOT NULL, outcome TEXT NOT NULL, sent INTEGER NOT NULL" +
           fields +
           ");"
           "CREATE INDEX IF NOT EXISTS records_unsent ON records (sent, seq);"
           "CREATE INDEX IF NOT EXISTS records_slot ON records (slot, result, seq);"
           "CREATE TABLE IF NOT EXISTS ranges (first_mac INTEGER PRIMARY KEY, last_mac INTEGER "
           "NOT NULL);"
           "CREATE TABLE IF NOT EXISTS holder (key TEXT NOT NULL);";
}

// `from` is the position of the first board column in the row: 0 when the query selects nothing
// else, 6 in unsent(), where six columns of the cache come first.
BoardRecord record_of(const SqlRow& r, size_t from) {
    BoardRecord b;
    for (size_t i = 0; i < kBoardFields.size(); ++i) kBoardFields[i].set(b, r.at(from + i));
    return b;
}

}  // namespace

std::string new_record_key() {
    unsigned char bytes[kKeyBytes];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop asks for the rest until the
    // key is full.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            // A signal that arrives during the call is no failure: the same bytes are asked for
            // again.
            if (errno == EINTR) continue;
            throw StoreError(std::string("no random bytes for a record key: ") +
                             std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        // The high half of the byte goes first, so 0x3f becomes "3f".
        key += digits[b >> 4];
        key += digits[b & 0xF];
    }
    return key;
}

// The lock is taken before the database is opened, so a second run is turned away before it can
// touch the tables. With `lock` false fd stays -1, and the caller answers for the lock being held
// by the process it shares the file with.
std::unique_ptr<LeaseCache> LeaseCache::open(const std::string& path, bool lock) {
    int fd = -1;
    if (lock) {
        const std::string lock_path = path + ".lock";
        // O_CLOEXEC closes the descriptor in a program started by exec; otherwise a tool that
        // outlives the station would keep the lock held.
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw StoreError("cannot create the lease lock " + lock_path + ": " +
                             std::strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // errno is saved first because close may overwrite it, and the two messages below
            // depend on it.
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                throw StoreError("the lease file " + path +
                                 " is in use by another run of the station");
            throw StoreError("cannot lock " + lock_path + ": " + std::strerror(err));
        }
    }
    std::unique_ptr<SqlConnection> db;
    try {
        db = open_sqlite(path);
    } catch (...) {
        // No object owns the descriptor until the LeaseCache is built, so a failed open has to
        // close it here or the lock would stay held by this process.
        if (fd >= 0) ::close(fd);
        throw;
    }
    // From here the cache owns both the connection and the descriptor: if migrate() throws, its
    // destructor closes them.
    std::unique_ptr<LeaseCache> cache(new LeaseCache(path, std::move(db), fd));
    cache->migrate();
    return cache;
}

LeaseCache::LeaseCache(std::string path, std::unique_ptr<SqlConnection> db, int lock_fd)
    : path_(std::move(path)), db_(std::move(db)), lock_fd_(lock_fd) {}

// The order matters: the database is closed before the lock is dropped, so the next run cannot get
// in while this connection is still open.
LeaseCache::~LeaseCache() {
    db_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Runs at every open, on new and old files alike. Tables, version and holder key are written in
// one transaction, so a file is not left with a version but no key.
void LeaseCache::migrate() {
    WriteTransaction tx(*db_);
    db_->exec_script(schema());
    auto rows = db_->query("SELECT version FROM cache_version", {});
    if (rows.empty())
        db_->query("INSERT INTO cache_version (version) VALUES (?)", {std::int64_t{kCacheVersion}});
    else if (to_int(rows[0][0]) != kCacheVersion)
        throw StoreError(path_ + ": a lease file of another talvoline version (" +
                         to_text(rows[0][0]) + ")");
    auto key = db_->query("SELECT key FROM holder", {});
    // The key is made once and then read back at each later open. A new key per run would make the
    // file look like a different holder to the database.
    if (key.empty()) {
        holder_ = new_record_key();
        db_->query("INSERT INTO holder (key) VALUES (?)", {holder_});
    } else {
        holder_ = to_text(key[0][0]);
    }
    tx.commit();
}

CacheState LeaseCache::state() {
    CacheState s;
    auto rows = db_->query(
        "SELECT lease_id, database, station, machine, lease_seconds, renewed, reclaimed, returns "
        "FROM lease",
        {});
    // Without a row the defaults stand: lease_id 0, which usable() takes as no lease.
    if (!rows.empty()) {
        s.lease_id = to_int(rows[0][0]);
        s.database = to_text(rows[0][1]);
        s.station = to_text(rows[0][2]);
        s.machine = to_text(rows[0][3]);
        s.lease_seconds = to_int(rows[0][4]);
        s.renewed = to_int(rows[0][5]);
        s.reclaimed = to_int(rows[0][6]) != 0;
        s.returns = to_int(rows[0][7]);
    }
    // Both ends belong to a span, hence the + 1: 100..103 counts as 4. A group without spans
    // yields no row, and its count stays 0.
    for (const auto& r : db_->query(
             "SELECT to_return, SUM(last_mac - first_mac + 1) FROM spans GROUP BY to_return", {}))
        (to_int(r[0]) ? s.returning : s.left) = static_cast<std::uint64_t>(to_int(r[1]));
    // SUM over no rows is NULL in SQL; COALESCE makes it 0.
    s.given = static_cast<std::uint64_t>(
        to_int(db_->query("SELECT COALESCE(SUM(mac_count), 0) FROM given", {}).at(0)[0]));
    // Counts sent and unsent records alike, but only those of the current lease; blocks of earlier
    // leases have another ref.
    s.used = static_cast<std::uint64_t>(to_int(
        db_->query("SELECT COALESCE(SUM(block_count), 0) FROM records WHERE source = 'lease' AND "
                   "ref = ? AND outcome IN ('used', 'spoiled')",
                   {s.lease_id})
            .at(0)[0]));
    s.unsent = static_cast<std::uint64_t>(
        to_int(db_->query("SELECT COUNT(*) FROM records WHERE sent = 0", {}).at(0)[0]));
    return s;
}

void LeaseCache::check_owner(const std::string& line_id, const std::string& database,
                             const std::string& station, const std::string& machine) {
    WriteTransaction tx(*db_);
    auto rows = db_->query("SELECT line_id, database, station, machine FROM lease", {});
    if (rows.empty()) {
        // The row binds the file to its owner with lease_id 0, so nothing can be given until
        // add_spans() fills in a real lease. add_spans() only updates this row, so check_owner()
        // must have run before it.
        db_->query(
            "INSERT INTO lease (id, lease_id, line_id, database, station, machine, lease_seconds, "
            "renewed, reclaimed) VALUES (1, 0, ?, ?, ?, ?, 0, 0, 0)",
            {line_id, database, station, machine});
        tx.commit();
        return;
    }
    const auto& r = rows[0];
    if (to_text(r[0]) != line_id)
        throw StoreError("the lease file " + path_ + " holds a lease of another line's database (" +
                         to_text(r[1]) + "), not of " + database);
    if (to_text(r[2]) != station || to_text(r[3]) != machine)
        throw StoreError("the lease file " + path_ + " is station \"" + to_text(r[2]) + "\"'s" +
                         (to_text(r[3]) != machine ? " of another PC" : "") + ", not station \"" +
                         station + "\"'s");
    // The line id decides which database it is. The same line under another printed name is
    // accepted, and only the name is brought up to date.
    if (to_text(r[1]) != database) {
        db_->query("UPDATE lease SET database = ?", {database});
        tx.commit();
    }
}

void LeaseCache::add_spans(std::int64_t lease_id, std::int64_t lease_seconds, std::int64_t sent_at,
                           const std::vector<LeaseSpan>& spans, const std::vector<Range>& ranges) {
    WriteTransaction tx(*db_);
    // Also clears `reclaimed`, which lets give() work again after an earlier lease was taken back.
    db_->query("UPDATE lease SET lease_id = ?, lease_seconds = ?, renewed = ?, reclaimed = 0",
               {lease_id, lease_seconds, sent_at});
    for (const LeaseSpan& s : spans) put_back(s.range_id, s.first, s.last);
    // The ranges are replaced as a whole, so one dropped from the pool does not linger here.
    db_->query("DELETE FROM ranges", {});
    for (const Range& r : ranges)
        db_->query("INSERT INTO ranges (first_mac, last_mac) VALUES (?, ?)",
                   {as_param(r.first), as_param(r.last)});
    tx.commit();
}

void LeaseCache::renewed(std::int64_t lease_id, std::int64_t lease_seconds, std::int64_t sent_at,
                         const std::vector<LeaseSpan>& held, std::int64_t returns) {
    WriteTransaction tx(*db_);
    // The lease time counts from when the request was sent, not from its answer, so a slow answer
    // cannot stretch the lease. The WHERE keeps an answer about another lease from changing this
    // one's times.
    db_->query("UPDATE lease SET lease_seconds = ?, renewed = ? WHERE lease_id = ?",
               {lease_seconds, sent_at, lease_id});
    // A return begun since `held` was read may have freed some of it on the
    // database: those addresses are no longer the lease's, whatever `held`
    // says, so nothing is taken from it this time.
    auto now = db_->query("SELECT returns FROM lease", {});
    // The commit keeps the new lease time even though no addresses are taken over.
    if (now.empty() || to_int(now[0][0]) != returns) {
        tx.commit();
        return;
    }
    // What the cache knows of: the spans it holds, the blocks it gave, and
    // the blocks of records not sent yet (the database still counts them
    // as the lease's).
    std::vector<std::pair<Mac, Mac>> known;
    // Returning spans are included: they are known to the cache and must not come back as
    // addresses to give.
    for (const auto& r : db_->query("SELECT first_mac, last_mac FROM spans", {}))
        known.emplace_back(to_mac(r[0]), to_mac(r[1]));
    for (const auto& r : db_->query("SELECT first_mac, mac_count FROM given", {}))
        known.emplace_back(to_mac(r[0]), to_mac(r[0]) + to_mac(r[1]) - 1);
    // Sent records are read as well. One may have been sent after `held` was read, and its
    // addresses would otherwise look unknown and be given to a second board.
    for (const auto& r :
         db_->query("SELECT block_first, block_count FROM records WHERE source = 'lease' AND "
                    "block_count > 0 AND outcome IN ('used', 'spoiled')",
                    {}))
        known.emplace_back(to_mac(r[0]), to_mac(r[0]) + to_mac(r[1]) - 1);
    // The walk below moves upward only, so the known blocks must be in ascending order.
    std::sort(known.begin(), known.end());
    for (const LeaseSpan& h : held) {
        // `at` is the lowest address of the held span not yet accounted for. With 10..20 held and
        // 12..14 and 18..18 known, the walk puts back 10..11, 15..17 and, after the loop, 19..20.
        Mac at = h.first;
        for (const auto& [a, b] : known) {
            if (b < at || a > h.last) continue;
            if (a > at) put_back(h.range_id, at, a - 1);
            at = b + 1;
            if (at > h.last) break;
        }
        if (at <= h.last && at >= h.first) put_back(h.range_id, at, h.last);
    }
    tx.commit();
}

// The spans go, but the rows of `given` stay, so boards already in work can still be recorded
// through finish_block().
void LeaseCache::reclaimed() {
    WriteTransaction tx(*db_);
    db_->query("UPDATE lease SET reclaimed = 1", {});
    db_->query("DELETE FROM spans", {});
    tx.commit();
}

// The end is exclusive: renewed at 1000 with a lease time of 60, the lease is usable from 1000 to
// 1059 and not at 1060.
bool LeaseCache::usable(std::int64_t now) {
    CacheState s = state();
    return s.lease_id != 0 && !s.reclaimed && now >= s.renewed && now - s.renewed < s.lease_seconds;
}

// first..last back among the spans to give, joined with its neighbours of
// the same range (inside the caller's transaction).
void LeaseCache::put_back(std::int64_t range_id, Mac first, Mac last) {
    // Spans of another range or on their way back are not joined. 100..103 put back between 96..99
    // and 104..107 of the same range becomes one span, 96..107; without joining, a larger block
    // would no longer find room.
    auto below = db_->query(
        "SELECT first_mac FROM spans WHERE last_mac = ? AND range_id = ? AND to_return = 0",
        {as_param(first - 1), range_id});
    if (!below.empty()) {
        first = to_mac(below[0][0]);
        db_->query("DELETE FROM spans WHERE first_mac = ?", {as_param(first)});
    }
    auto above = db_->query(
        "SELECT last_mac FROM spans WHERE first_mac = ? AND range_id = ? AND to_return = 0",
        {as_param(last + 1), range_id});
    if (!above.empty()) {
        // The delete must come before `last` changes, since it finds the upper neighbour by the
        // old last + 1.
        db_->query("DELETE FROM spans WHERE first_mac = ?", {as_param(last + 1)});
        last = to_mac(above[0][0]);
    }
    db_->query("INSERT INTO spans (first_mac, last_mac, range_id, to_return) VALUES (?, ?, ?, 0)",
               {as_param(first), as_param(last), range_id});
}

// The block leaves `spans` and enters `given` in one transaction, so a run that dies at any point
// leaves its addresses in one of the two. Both early returns come before anything is written.
std::optional<Reservation> LeaseCache::give(const std::string& slot, int count) {
    WriteTransaction tx(*db_);
    auto lease = db_->query("SELECT lease_id FROM lease WHERE reclaimed = 0", {});
    if (lease.empty()) return std::nullopt;
    BlockPlacer placer;
    for (const auto& r :
         db_->query("SELECT first_mac, last_mac, range_id FROM spans WHERE to_return = 0 ORDER BY "
                    "first_mac",
                    {}))
        placer.add(FreeGap{to_int(r[2]), to_mac(r[0]), to_mac(r[1])});
    auto block = placer.take(count);
    if (!block) return std::nullopt;
    // The placer names the block's first address but not the span it was cut from, so the span is
    // looked up again.
    auto hit = db_->query(
        "SELECT first_mac, last_mac FROM spans WHERE first_mac <= ? AND last_mac >= ? AND "
        "to_return = 0",
        {as_param(block->first), as_param(block->first)});
    const Mac span_first = to_mac(hit.at(0)[0]), span_last = to_mac(hit[0][1]);
    const Mac last = block->first + static_cast<Mac>(count - 1);
    db_->query("DELETE FROM spans WHERE first_mac = ?", {as_param(span_first)});
    // What is left on either side of the block, as pairs with an exclusive end. Taking 104..107
    // from 100..111 gives (100, 104) and (108, 112), stored as 100..103 and 108..111; a block at
    // the edge of its span gives an empty pair, which is skipped.
    for (auto [a, b] : {std::pair{span_first, block->first}, std::pair{last + 1, span_last + 1}})
        if (a < b)
            db_->query(
                "INSERT INTO spans (first_mac, last_mac, range_id, to_return) VALUES (?, ?, ?, 0)",
                {as_param(a), as_param(b - 1), block->range_id});
    Reservation r;
    r.first = block->first;
    r.count = count;
    r.slot = slot;
    r.reserved_at = now_utc();
    // finish_block() later uses this key for the board's record, which ties block and record
    // together.
    r.lease_key = new_record_key();
    db_->query(
        "INSERT INTO given (key, lease_id, first_mac, mac_count, range_id, slot, given) VALUES "
        "(?, ?, ?, ?, ?, ?, ?)",
        {r.lease_key, to_int(lease[0][0]), as_param(r.first), std::int64_t{count}, block->range_id,
         slot, r.reserved_at});
    tx.commit();
    return r;
}

// Runs inside the caller's transaction. Columns, placeholders and values must stay in the same
// order: six values of the cache, a literal 0 for `sent`, then the board fields in table order.
void LeaseCache::insert_record(const SentRecord& s) {
    std::string sql =
        "INSERT INTO records (key, source, ref, block_first, block_count, outcome, sent, " +
        board_columns() + ") VALUES (?, ?, ?, ?, ?, ?, 0";
    std::vector<SqlValue> params{
        s.key,
        std::string(s.source == SentRecord::Source::lease ? "lease" : "database"),
        s.ref,
        as_param(s.first),
        std::int64_t{s.count},
        s.outcome};
    for (const BoardField& f : kBoardFields) {
        sql += ", ?";
        params.push_back(f.get(s.record));
    }
    db_->query(sql + ")", params);
}

void LeaseCache::finish_block(const Reservation& block, const std::string& outcome,
                              BoardRecord record) {
    WriteTransaction tx(*db_);
    // The delete is check and lookup in one: it returns the lease and range the block came from,
    // and a second call for the same block finds no row and throws before any record is written.
    auto given = db_->query("DELETE FROM given WHERE key = ? RETURNING lease_id, range_id",
                            {block.lease_key});
    if (given.empty())
        throw StoreError("the block " + format_mac(block.first) + " (" +
                         std::to_string(block.count) + ") is no longer given from the lease");
    SentRecord s;
    s.key = block.lease_key;
    s.source = SentRecord::Source::lease;
    s.ref = to_int(given[0][0]);
    if (record.finished.empty()) record.finished = now_utc();
    if (outcome == "released") {
        // A released block goes back only if its lease is still the current one and not reclaimed.
        // Otherwise its row in `given` just goes, and the addresses are not offered again.
        auto lease =
            db_->query("SELECT 1 FROM lease WHERE lease_id = ? AND reclaimed = 0", {s.ref});
        if (!lease.empty())
            put_back(to_int(given[0][1]), block.first,
                     block.first + static_cast<Mac>(block.count - 1));
        // The board keeps no address, so its record must not name one, even if the caller had
        // filled it in.
        record.mac.reset();
        record.mac_count = 0;
    } else {
        s.first = block.first;
        s.count = block.count;
        s.outcome = outcome;
        record.mac = block.first;
        record.mac_count = block.count;
    }
    // A spoiled block counts as failed like a released one; newest_ok() goes by this text.
    record.result = outcome == "used" ? "ok" : "failed";
    s.record = std::move(record);
    insert_record(s);
    tx.commit();
}

void LeaseCache::add_record(SentRecord record) {
    // A key the caller supplies must be new, since `records` refuses a duplicate.
    if (record.key.empty()) record.key = new_record_key();
    if (record.record.finished.empty()) record.record.finished = now_utc();
    WriteTransaction tx(*db_);
    insert_record(record);
    tx.commit();
}

// Oldest first. Reading changes nothing, so the same records with the same keys come again until
// mark_sent() is called.
std::vector<SentRecord> LeaseCache::unsent(size_t limit) {
    std::vector<SentRecord> list;
    for (const auto& r :
         db_->query("SELECT key, source, ref, block_first, block_count, outcome, " +
                        board_columns() + " FROM records WHERE sent = 0 ORDER BY seq LIMIT ?",
                    {static_cast<std::int64_t>(limit)})) {
        SentRecord s;
        s.key = to_text(r[0]);
        s.source =
            to_text(r[1]) == "lease" ? SentRecord::Source::lease : SentRecord::Source::database;
        s.ref = to_int(r[2]);
        s.first = to_mac(r[3]);
        s.count = static_cast<int>(to_int(r[4]));
        s.outcome = to_text(r[5]);
        s.record = record_of(r, 6);
        list.push_back(std::move(s));
    }
    return list;
}

// The rows stay after sending: state() still counts their addresses and newest_ok() still searches
// them.
void LeaseCache::mark_sent(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    WriteTransaction tx(*db_);
    for (const std::string& k : keys) db_->query("UPDATE records SET sent = 1 WHERE key = ?", {k});
    tx.commit();
}

// Once marked, the spans are out of reach of give(). Spans left from a return that did not finish
// are listed again, so calling this once more repeats that return.
std::vector<LeaseSpan> LeaseCache::start_return() {
    WriteTransaction tx(*db_);
    db_->query("UPDATE spans SET to_return = 1", {});
    // Raised in the same transaction as the marking, so renewed() can tell that an answer
    // requested earlier may be out of date.
    db_->query("UPDATE lease SET returns = returns + 1", {});
    std::vector<LeaseSpan> list;
    for (const auto& r :
         db_->query("SELECT first_mac, last_mac, range_id FROM spans ORDER BY first_mac", {}))
        list.push_back(LeaseSpan{to_int(r[2]), to_mac(r[0]), to_mac(r[1])});
    tx.commit();
    return list;
}

// Spans added since start_return() carry to_return 0 and are kept.
void LeaseCache::finish_return() {
    WriteTransaction tx(*db_);
    db_->query("DELETE FROM spans WHERE to_return = 1", {});
    tx.commit();
}

// Lists every row of `given`, whichever run wrote it, so blocks this run is still working on would
// appear too.
std::vector<Reservation> LeaseCache::given_blocks() {
    std::vector<Reservation> list;
    for (const auto& r : db_->query("SELECT key, lease_id, first_mac, mac_count, range_id, slot, "
                                    "given FROM given ORDER BY "
                                    "first_mac",
                                    {})) {
        Reservation res;
        // The key is enough to settle the block: finish_block() finds its lease and range again
        // through it.
        res.lease_key = to_text(r[0]);
        res.first = to_mac(r[2]);
        res.count = static_cast<int>(to_int(r[3]));
        res.slot = to_text(r[5]);
        res.reserved_at = to_text(r[6]);
        list.push_back(res);
    }
    return list;
}

// Newest means last written to this file, by seq and not by the times in the record, so a changed
// clock does not matter.
std::optional<BoardRecord> LeaseCache::newest_ok(const std::string& slot) {
    auto rows = db_->query("SELECT " + board_columns() +
                               " FROM records WHERE slot = ? AND result = 'ok' AND mac IS NOT "
                               "NULL ORDER BY seq DESC LIMIT 1",
                           {slot});
    if (rows.empty()) return std::nullopt;
    return record_of(rows[0], 0);
}

// The first member is 0 because the table keeps only the two ends of each range.
std::vector<Range> LeaseCache::ranges() {
    std::vector<Range> list;
    for (const auto& r :
         db_->query("SELECT first_mac, last_mac FROM ranges ORDER BY first_mac", {}))
        list.push_back(Range{0, to_mac(r[0]), to_mac(r[1])});
    return list;
}

}  // namespace talvoline
