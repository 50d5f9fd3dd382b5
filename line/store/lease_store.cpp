// The leases of the line's database: the addresses a station takes ahead
// into a cache file of its own, their renewal, return and reclaim, and the
// records the station sends back later. See store.h and docs/talvoline.md.
//
// A lease's addresses leave the free-space index in the transaction that
// gives them to the lease (lease_spans), under the pool's lock, so the pool
// never gives them to a board. A record of a board that got a block from the
// lease turns the block's addresses into a used (or spoiled) block; the rest
// goes back to the free-space index only when the station returns it. A
// reclaimed lease keeps its spans, counted as spoiled: the station that is
// gone may have given any of them to a board it never reported.
#include <algorithm>
#include <map>
#include <set>

#include "line/store/store.h"
#include "line/store/store_values.h"

namespace talvoline {
namespace {

using values::as_param;
using values::to_int;
using values::to_mac;
using values::to_text;

// Key of the line_settings row that lease_seconds() reads and set_lease_seconds() updates; when
// the row is absent, reading falls back to 86400 seconds, one day.
constexpr const char* kLeaseSecondsSetting = "lease_seconds";
constexpr std::int64_t kDefaultLeaseSeconds = 24 * 60 * 60;
// A page shorter than this also tells take_lease() that no free span follows, so the loop there
// and the LIMIT must use the same number.
constexpr int kSpanPage = 64;       // free spans read at a time when taking a lease
constexpr size_t kSendBatch = 200;  // records inserted with one statement

// A lease's holder as a parameter: none (NULL) for a caller without one.
SqlValue holder_param(const std::string& holder) {
    // An empty string must not reach the column as text: hold_lease() takes any non-NULL holder
    // for a real file and would refuse the next file that asks.
    if (holder.empty()) return std::monostate{};
    return holder;
}

// These are the states a block can be settled in. "released" is left out because its addresses go
// back to the pool and no block row remains.
bool is_block_outcome(const std::string& outcome) {
    return outcome == "used" || outcome == "spoiled";
}

}  // namespace

// Lease `id` of station `name` for the file `holder` (empty: a caller
// without a file, which checks nothing): refused when another file holds
// it; a lease without a holder becomes this file's.
void Store::hold_lease(std::int64_t id, const std::string& name,
                       const std::optional<std::string>& held_by, const std::string& holder) {
    if (holder.empty()) return;
    // Callers do this before they write the new renewal time, so a file that is refused does not
    // prolong the lease of the file that holds it.
    if (!held_by.has_value()) {
        db_->query("UPDATE leases SET holder = ? WHERE id = ?", {holder, id});
        return;
    }
    if (*held_by != holder)
        throw LeaseHeld("the lease of station \"" + name +
                        "\" on this PC is held by another lease file: use that file (--cache), "
                        "give the lease back from it (lease return), or take it back with pool "
                        "reclaim once it has run out");
}

// Seconds since 1970 by the database's clock, so that stations whose own clocks differ still agree
// on when a lease ends. On PostgreSQL clock_timestamp() moves on within a transaction, while now()
// would stay at its start: take_lease() and reclaim_leases() read the time after waiting for the
// pool's lock, and that wait has to count.
std::int64_t Store::database_time() {
    const bool pg = std::string(db_->dialect()) == "postgresql";
    auto rows = db_->query(pg ? "SELECT CAST(EXTRACT(EPOCH FROM clock_timestamp()) AS BIGINT)"
                              : "SELECT CAST(strftime('%s', 'now') AS INTEGER)",
                           {});
    return to_int(rows.at(0)[0]);
}

std::string Store::line_id() {
    auto rows = db_->query("SELECT value FROM line_settings WHERE name = 'line_id'", {});
    if (rows.empty()) throw StoreError(display_ + ": the database has no line id");
    return to_text(rows[0][0]);
}

std::int64_t Store::lease_seconds() {
    auto rows = db_->query("SELECT value FROM line_settings WHERE name = ?",
                           {std::string(kLeaseSecondsSetting)});
    return rows.empty() ? kDefaultLeaseSeconds : to_int(rows[0][0]);
}

// A lease's row stores the term it was last given, so a new setting reaches a lease only when it
// is next taken or renewed. A lease renewed at 1000 with term 60 still runs to 1060 after the
// setting becomes 600.
void Store::set_lease_seconds(std::int64_t seconds) {
    if (seconds < 1) throw StoreError("a lease time must be at least one second");
    WriteTransaction tx(*db_);
    db_->query("UPDATE line_settings SET value = ? WHERE name = ?",
               {std::to_string(seconds), std::string(kLeaseSecondsSetting)});
    tx.commit();
}

// Adds up to `count` addresses to this station's lease on this machine, creating the lease if
// there is none in force. When the free spans run out first, the result holds fewer addresses than
// asked, possibly none, and this is no error: callers must go by the returned spans.
std::vector<LeaseSpan> Store::take_lease(std::uint64_t count, LeaseInfo& lease,
                                         const std::string& holder) {
    const Station& me = require_station();
    WriteTransaction tx(*db_);
    // Taken before free_spans is read, so that the spans seen here are still free when they are
    // deleted further down.
    lock_pool();
    const std::int64_t now = database_time();
    const std::int64_t term = lease_seconds();
    // Reclaimed leases are passed over, so a station whose lease was reclaimed gets a new row with
    // a new id, while the old row keeps its spoiled spans.
    auto rows = db_->query(
        "SELECT id, holder FROM leases WHERE station = ? AND machine = ? AND reclaimed IS NULL",
        {me.name, me.machine});
    std::int64_t id = 0;
    if (rows.empty()) {
        id = to_int(
            db_->query("INSERT INTO leases (station, machine, host, taken, renewed, term, holder) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                       {me.name, me.machine, me.host, now_utc(), now, term, holder_param(holder)})
                .at(0)[0]);
    } else {
        id = to_int(rows[0][0]);
        hold_lease(id, me.name, rows[0][1], holder);
    }
    // Taking more addresses also renews the lease, and for all its spans: the term belongs to the
    // lease, not to a span.
    db_->query("UPDATE leases SET renewed = ?, term = ? WHERE id = ?", {now, term, id});
    // The lowest free spans, whole or (the last) in part.
    std::vector<LeaseSpan> taken;
    std::uint64_t wanted = count;
    Mac after = 0;
    // The first page has no lower bound. With "first_mac > 0" instead, a free span that starts at
    // address 0 would be skipped.
    bool first_page = true;
    while (wanted > 0) {
        auto spans = first_page ? db_->query(
                                      "SELECT first_mac, last_mac, range_id FROM free_spans "
                                      "ORDER BY first_mac LIMIT ?",
                                      {std::int64_t{kSpanPage}})
                                : db_->query(
                                      "SELECT first_mac, last_mac, range_id FROM free_spans "
                                      "WHERE first_mac > ? ORDER BY first_mac LIMIT ?",
                                      {as_param(after), std::int64_t{kSpanPage}});
        first_page = false;
        for (const auto& r : spans) {
            if (wanted == 0) break;
            const Mac first = to_mac(r[0]), last = to_mac(r[1]);
            const std::int64_t range = to_int(r[2]);
            const std::uint64_t size = last - first + 1;
            // With the free span 10..19 and 4 addresses wanted, size is 10 and take is 4: the row
            // at 10 is deleted, 14..19 goes back as free, and 10..13 becomes the lease's span.
            const std::uint64_t take = std::min(size, wanted);
            db_->query("DELETE FROM free_spans WHERE first_mac = ?", {as_param(first)});
            if (take < size)
                db_->query(
                    "INSERT INTO free_spans (first_mac, last_mac, range_id) VALUES (?, ?, ?)",
                    {as_param(first + take), as_param(last), range});
            LeaseSpan s{range, first, first + take - 1};
            db_->query(
                "INSERT INTO lease_spans (first_mac, last_mac, range_id, lease_id) VALUES (?, ?, "
                "?, ?)",
                {as_param(s.first), as_param(s.last), range, id});
            taken.push_back(s);
            wanted -= take;
            // The key of the row just consumed, from which the next page goes on. A remainder such
            // as 14..19 lies above it but is not read again, because a span is split only when
            // nothing more is wanted.
            after = first;
        }
        if (spans.size() < static_cast<size_t>(kSpanPage)) break;
    }
    tx.commit();
    // The result covers the whole lease: `left` comes from leases(), which sums the spans held
    // before as well as those just taken, while the returned vector has only the new ones.
    lease = LeaseInfo{id, me.name, me.machine, me.host, now, now + term, 0, false};
    for (const auto& l : leases())
        if (l.id == id) lease.left = l.left;
    return taken;
}

// Renews the lease and reports what it holds. An unknown id gives nullopt. A reclaimed lease is
// still reported, with its spans and its old times, but is not renewed and its holder is not
// checked, so callers must look at `reclaimed` before using an address. Spans are appended to
// `spans`, which is not cleared first.
std::optional<LeaseInfo> Store::renew_lease(std::int64_t id, std::vector<LeaseSpan>* spans,
                                            const std::string& holder) {
    WriteTransaction tx(*db_);
    const std::int64_t now = database_time();
    const std::int64_t term = lease_seconds();
    auto rows = db_->query(
        "SELECT station, machine, host, reclaimed, renewed, term, holder FROM leases WHERE id = ?",
        {id});
    if (rows.empty()) return std::nullopt;
    // The holder is checked only while the lease is in force; after a reclaim any file may ask and
    // learn that the lease is gone.
    if (!rows[0][3].has_value()) hold_lease(id, to_text(rows[0][0]), rows[0][6], holder);
    LeaseInfo info;
    info.id = id;
    info.station = to_text(rows[0][0]);
    info.machine = to_text(rows[0][1]);
    info.host = to_text(rows[0][2]);
    info.reclaimed = rows[0][3].has_value();
    info.renewed = info.reclaimed ? to_int(rows[0][4]) : now;
    info.expires = info.reclaimed ? info.renewed + to_int(rows[0][5]) : now + term;
    if (!info.reclaimed)
        db_->query("UPDATE leases SET renewed = ?, term = ? WHERE id = ?", {now, term, id});
    for (const auto& r : db_->query("SELECT first_mac, last_mac, range_id FROM lease_spans WHERE "
                                    "lease_id = ? ORDER BY first_mac",
                                    {id})) {
        LeaseSpan s{to_int(r[2]), to_mac(r[0]), to_mac(r[1])};
        info.left += s.last - s.first + 1;
        if (spans) spans->push_back(s);
    }
    tx.commit();
    return info;
}

// Finds the lease in force that this cache file holds for this station and machine, and renews it
// through renew_lease(), so even looking it up moves its expiry. Without a holder there is nothing
// to match, and the answer is nullopt.
std::optional<LeaseInfo> Store::held_lease(const std::string& holder,
                                           std::vector<LeaseSpan>* spans) {
    const Station& me = require_station();
    if (holder.empty()) return std::nullopt;
    auto rows = db_->query(
        "SELECT id FROM leases WHERE station = ? AND machine = ? AND holder = ? AND reclaimed IS "
        "NULL",
        {me.name, me.machine, holder});
    if (rows.empty()) return std::nullopt;
    return renew_lease(to_int(rows[0][0]), spans, holder);
}

// Gives back those parts of `spans` that the lease still holds and returns how many addresses that
// was. Parts it no longer holds, such as blocks already recorded by send_batch(), are passed over
// without an error and not counted. The lease's row stays, even with no span left.
std::uint64_t Store::return_lease(std::int64_t id, const std::vector<LeaseSpan>& spans) {
    WriteTransaction tx(*db_);
    lock_pool();
    auto rows = db_->query("SELECT reclaimed, station FROM leases WHERE id = ?", {id});
    if (rows.empty()) throw LeaseRefused("the database holds no lease " + std::to_string(id));
    // Addresses of a reclaimed lease must stay out of the free-space index, as boards that were
    // never reported may carry them.
    if (rows[0][0])
        throw LeaseRefused("the lease of station \"" + to_text(rows[0][1]) +
                           "\" was reclaimed (pool reclaim): its addresses count as spoiled");
    std::uint64_t freed = 0;
    for (const LeaseSpan& want : spans) {
        // Selects each held span that overlaps the wanted one, not just equal ones: the caller's
        // spans may be cut differently from the rows.
        for (const auto& r : db_->query(
                 "SELECT first_mac, last_mac, range_id FROM lease_spans WHERE lease_id = ? AND "
                 "first_mac <= ? AND last_mac >= ? ORDER BY first_mac",
                 {id, as_param(want.last), as_param(want.first)})) {
            const Mac first = to_mac(r[0]), last = to_mac(r[1]);
            const std::int64_t range = to_int(r[2]);
            // The overlap is cut out of the held span. With 10..19 held and 12..15 wanted, lo is
            // 12 and hi is 15; the half-open pairs [10, 12) and [16, 20) go back as 10..11 and
            // 16..19, and 4 addresses are freed. An empty pair, where a equals b, writes no row.
            const Mac lo = std::max(first, want.first), hi = std::min(last, want.last);
            // The row must go before the pieces are written: the left piece starts at the same
            // first_mac, and a later delete by that key would remove it too.
            db_->query("DELETE FROM lease_spans WHERE first_mac = ?", {as_param(first)});
            for (auto [a, b] : {std::pair{first, lo}, std::pair{hi + 1, last + 1}})
                if (a < b)
                    db_->query(
                        "INSERT INTO lease_spans (first_mac, last_mac, range_id, lease_id) "
                        "VALUES (?, ?, ?, ?)",
                        {as_param(a), as_param(b - 1), range, id});
            free_addresses(range, lo, static_cast<int>(hi - lo + 1));
            freed += hi - lo + 1;
        }
    }
    tx.commit();
    return freed;
}

// Marks each lease in force under this station name as reclaimed and returns how many addresses
// they still held. The spans stay in lease_spans, where count_leases() counts them as spoiled and
// a late record can still claim its block.
std::uint64_t Store::reclaim_leases(const std::string& name) {
    WriteTransaction tx(*db_);
    lock_pool();
    const std::int64_t now = database_time();
    auto rows = db_->query(
        "SELECT id, renewed + term, host FROM leases WHERE station = ? AND reclaimed IS NULL",
        {name});
    if (rows.empty()) throw LeaseRefused("station \"" + name + "\" holds no lease");
    // One name may have leases on several machines. All are checked before the first is changed,
    // so one that may be in use refuses the whole call. The last second still counts as in use:
    // renewed at 1000 with term 60, a lease is refused at 1060 and taken at 1061.
    for (const auto& r : rows)
        if (to_int(r[1]) >= now)
            throw LeaseRefused("the lease of station \"" + name + "\" (" + to_text(r[2]) +
                               ") may be in use until " + utc_text(to_int(r[1])) +
                               " (the database's clock): pool reclaim takes it back after that");
    std::uint64_t count = 0;
    for (const auto& r : rows) {
        db_->query("UPDATE leases SET reclaimed = ? WHERE id = ?", {now, to_int(r[0])});
        auto left = db_->query(
            "SELECT COALESCE(SUM(last_mac - first_mac + 1), 0) FROM lease_spans WHERE lease_id = ?",
            {to_int(r[0])});
        count += static_cast<std::uint64_t>(to_int(left.at(0)[0]));
    }
    tx.commit();
    return count;
}

// Leases in force, whether run out or not, by station and machine. The LEFT JOIN keeps a lease
// that has used up its spans in the list; its SUM is then NULL, which COALESCE turns into 0 left.
std::vector<LeaseInfo> Store::leases() {
    std::vector<LeaseInfo> list;
    for (const auto& r : db_->query(
             "SELECT l.id, l.station, l.machine, l.host, l.renewed, "
             "COALESCE(SUM(s.last_mac - s.first_mac + 1), 0), l.term FROM leases l LEFT JOIN "
             "lease_spans s ON s.lease_id = l.id WHERE l.reclaimed IS NULL GROUP BY l.id, "
             "l.station, l.machine, l.host, l.renewed, l.term ORDER BY l.station, l.machine",
             {})) {
        LeaseInfo l;
        l.id = to_int(r[0]);
        l.station = to_text(r[1]);
        l.machine = to_text(r[2]);
        l.host = to_text(r[3]);
        l.renewed = to_int(r[4]);
        l.expires = l.renewed + to_int(r[6]);
        l.left = static_cast<std::uint64_t>(to_int(r[5]));
        list.push_back(l);
    }
    return list;
}

// The pool's counts of leased addresses, inside pool_status()'s transaction:
// those of leases in use are reserved, those of reclaimed ones spoiled.
void Store::count_leases(PoolStatus& status) {
    for (const auto& r : db_->query(
             "SELECT s.first_mac, s.last_mac, l.reclaimed FROM lease_spans s JOIN leases l ON "
             "l.id = s.lease_id ORDER BY s.first_mac",
             {})) {
        const Mac first = to_mac(r[0]), last = to_mac(r[1]);
        const std::uint64_t size = last - first + 1;
        // A non-NULL reclaim time decides the side. Spoiled addresses are also listed one by one,
        // so a large reclaimed span adds as many entries.
        if (r[2]) {
            status.spoiled += size;
            for (Mac m = first; m <= last; ++m) status.spoiled_addresses.push_back(m);
        } else {
            // `leased` is a part of `reserved`, not a further amount: a span of 10 adds 10 to
            // both, and adding the two fields together would count it twice.
            status.reserved += size;
            status.leased += size;
        }
    }
    status.leases = leases();
}

// The records in one transaction, however many: the keys on record already
// in one query, the spans of each lease read once and shared out in memory
// (written back as they are left), the blocks and the records of the
// lease's boards inserted with one statement each; records of the
// database's blocks, and those without a block, one by one.
void Store::send_records(const std::vector<SentRecord>& records) {
    require_station();
    if (records.empty()) return;
    WriteTransaction tx(*db_);
    lock_pool();
    // Batches bound the size of one statement: 450 records go as 200, 200 and 50. The single
    // commit comes after the last batch, so an exception in a later batch keeps the earlier ones
    // from being committed.
    for (size_t from = 0; from < records.size(); from += kSendBatch) {
        const size_t to = std::min(records.size(), from + kSendBatch);
        send_batch(std::vector<SentRecord>(records.begin() + static_cast<std::ptrdiff_t>(from),
                                           records.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    tx.commit();
}

// Writes one batch inside the caller's transaction, with the pool's lock held. Records whose key
// is on record are skipped, so a station unsure whether its last send arrived can send the same
// records again.
void Store::send_batch(const std::vector<SentRecord>& records) {
    std::string keys;
    std::vector<SqlValue> key_params;
    for (const SentRecord& r : records) {
        if (r.key.empty()) throw StoreError("internal error: a record to send without its key");
        keys += keys.empty() ? "?" : ", ?";
        key_params.emplace_back(r.key);
    }
    std::set<std::string> on_record;
    for (const auto& row :
         db_->query("SELECT record_key FROM boards WHERE record_key IN (" + keys + ")", key_params))
        on_record.insert(to_text(row[0]));
    // The lease's blocks, carved out of their leases' spans.
    std::map<std::int64_t, std::vector<LeaseSpan>> read, left;
    std::vector<std::pair<const SentRecord*, std::int64_t>> leased;  // with the block's range
    for (const SentRecord& r : records) {
        if (on_record.count(r.key)) continue;
        // Besides records of the database's blocks, this sends on a lease's records that have no
        // block, with a count below 1 or no outcome; send_record() stores those without an
        // address.
        if (r.source != SentRecord::Source::lease || r.count < 1 || r.outcome.empty()) {
            send_record(r);
            continue;
        }
        // The outcome is written as the new block's state as it stands, so only the settled states
        // may pass. Unused lease addresses go back through return_lease().
        if (!is_block_outcome(r.outcome))
            throw StoreError("internal error: a lease's block " + format_mac(r.first) +
                             " sent as " + r.outcome);
        // `read` keeps the spans as the database has them and `left` is the copy the records are
        // carved from; the difference between them is written at the end. The lease's reclaim time
        // is not looked at, so records that arrive after a reclaim are still accepted.
        if (!read.count(r.ref)) {
            auto& spans = read[r.ref];
            for (const auto& row :
                 db_->query("SELECT first_mac, last_mac, range_id FROM lease_spans WHERE lease_id "
                            "= ? ORDER BY first_mac",
                            {r.ref}))
                spans.push_back(LeaseSpan{to_int(row[2]), to_mac(row[0]), to_mac(row[1])});
            left[r.ref] = spans;
        }
        auto& spans = left[r.ref];
        const Mac last = r.first + static_cast<Mac>(r.count - 1);
        // The block must lie within a single span. With 10..13 and 14..19 as separate spans, a
        // block 12..15 is refused although the lease holds each of its addresses.
        auto it = std::find_if(spans.begin(), spans.end(), [&](const LeaseSpan& s) {
            return s.first <= r.first && s.last >= last;
        });
        if (it == spans.end())
            throw StoreError("a record names the block " + format_mac(r.first) + " (" +
                             std::to_string(r.count) + ") of lease " + std::to_string(r.ref) +
                             ", which the lease does not hold");
        // Copied because erase() invalidates the element, and its bounds and range are needed
        // below. The right rest goes in first and the left one before it, which keeps the spans in
        // order: 10..19 less the block 12..14 leaves 10..11 and 15..19.
        const LeaseSpan span = *it;
        it = spans.erase(it);
        if (last < span.last) it = spans.insert(it, LeaseSpan{span.range_id, last + 1, span.last});
        if (r.first > span.first)
            spans.insert(it, LeaseSpan{span.range_id, span.first, r.first - 1});
        leased.emplace_back(&r, span.range_id);
    }
    if (leased.empty()) return;
    // The spans as the records left them: those changed replaced.
    auto same = [](const LeaseSpan& a, const LeaseSpan& b) {
        return a.first == b.first && a.last == b.last;
    };
    std::string gone, added;
    std::vector<SqlValue> gone_params, added_params;
    // Compares the first and last state of each lease, so pieces that one record split off and
    // another used up never reach the database, and untouched spans are not rewritten.
    for (const auto& [lease, before] : read) {
        const auto& after = left[lease];
        for (const LeaseSpan& b : before)
            if (std::none_of(after.begin(), after.end(),
                             [&](const auto& a) { return same(a, b); })) {
                gone += gone.empty() ? "?" : ", ?";
                gone_params.emplace_back(as_param(b.first));
            }
        for (const LeaseSpan& a : after)
            if (std::none_of(before.begin(), before.end(),
                             [&](const auto& b) { return same(a, b); })) {
                added += added.empty() ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
                added_params.insert(added_params.end(),
                                    {as_param(a.first), as_param(a.last), a.range_id, lease});
            }
    }
    // The delete must run before the insert. When 10..19 shrinks to 10..11, key 10 is in both
    // lists, and the other order would delete the new row. Each statement is skipped when its list
    // is empty, as when a block used up its whole span.
    if (!gone.empty())
        db_->query("DELETE FROM lease_spans WHERE first_mac IN (" + gone + ")", gone_params);
    if (!added.empty())
        db_->query(
            "INSERT INTO lease_spans (first_mac, last_mac, range_id, lease_id) VALUES " + added,
            added_params);
    // The blocks, then the records with their blocks' ids.
    const std::string now = now_utc();
    std::string sql =
        "INSERT INTO blocks (range_id, first_mac, mac_count, state, station_id, slot, reserved, "
        "resolved) VALUES ";
    std::vector<SqlValue> params;
    for (const auto& [r, range] : leased) {
        sql += params.empty() ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
        // The block is settled as it is created, so both times are the same. It belongs to the
        // sending station's id, even if the record names another station.
        params.insert(params.end(), {range, as_param(r->first), std::int64_t{r->count}, r->outcome,
                                     require_station().id, r->record.slot, now, now});
    }
    // Ids are matched by first address, since RETURNING promises no row order. The key is unique
    // here, because blocks carved from the spans cannot overlap.
    std::map<Mac, std::int64_t> ids;
    for (const auto& row : db_->query(sql + " RETURNING id, first_mac", params))
        ids[to_mac(row[1])] = to_int(row[0]);
    std::vector<BoardRecord> boards;
    // `rows` will point into this vector, so it is filled completely before the first pointer is
    // taken.
    boards.reserve(leased.size());
    std::vector<std::pair<const BoardRecord*, std::optional<std::int64_t>>> rows;
    for (const auto& [r, range] : leased) {
        BoardRecord b = r->record;
        b.record_key = r->key;
        if (b.station.empty()) b.station = require_station().name;
        b.mac = r->first;
        b.mac_count = r->count;
        boards.push_back(std::move(b));
    }
    for (size_t i = 0; i < leased.size(); ++i)
        rows.emplace_back(&boards[i], ids.at(leased[i].first->first));
    insert_boards(rows);
}

// A record of a database block, or without a block, inside send_records()'s
// transaction (its key is not on record).
void Store::send_record(const SentRecord& sent) {
    BoardRecord record = sent.record;
    record.record_key = sent.key;
    if (record.station.empty()) record.station = require_station().name;
    std::optional<std::int64_t> block_id;
    // Without a block the state checks are skipped and the record goes in with no address.
    const bool has_block = sent.count > 0 && !sent.outcome.empty();
    if (has_block && sent.source == SentRecord::Source::database) {
        // A block of the database reserved before it stopped answering. Another
        // run may have settled it meanwhile (read back from the board): a used
        // block is on record then, and this record adds nothing.
        auto rows = db_->query("SELECT state FROM blocks WHERE id = ?", {sent.ref});
        // A missing row gives an empty state, which fits no branch below: the record is then
        // stored without a block.
        const std::string state = rows.empty() ? "" : to_text(rows[0][0]);
        if (state == "used" && sent.outcome == "used") return;
        // A released block leaves no row: it is deleted and the addresses that RETURNING reports
        // go back to the pool. Its record is still inserted, without an address, because block_id
        // stays unset.
        if (state == "reserved" && sent.outcome == "released") {
            auto hit = db_->query(
                "DELETE FROM blocks WHERE id = ? RETURNING range_id, first_mac, mac_count",
                {sent.ref});
            free_addresses(to_int(hit.at(0)[0]), to_mac(hit[0][1]),
                           static_cast<int>(to_int(hit[0][2])));
        } else if ((state == "reserved" || state == "spoiled") && is_block_outcome(sent.outcome)) {
            db_->query("UPDATE blocks SET state = ?, resolved = ? WHERE id = ?",
                       {sent.outcome, now_utc(), sent.ref});
            block_id = sent.ref;
        }
    }
    // A record keeps its address only together with its block, so a board never shows an address
    // that this call did not tie to a block row.
    if (!block_id) {
        record.mac.reset();
        record.mac_count = 0;
    } else {
        record.mac = sent.first;
        record.mac_count = sent.count;
    }
    insert_board(record, block_id);
}

}  // namespace talvoline
