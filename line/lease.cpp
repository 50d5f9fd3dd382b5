// The station's side of a lease; see lease.h.
#include "line/lease.h"

#include <cstdlib>
#include <ctime>

namespace talvoline {
namespace {

constexpr int kDefaultTimeoutMs = 5000;
constexpr size_t kSyncBatch = 200;  // records sent in one transaction

}  // namespace

// Unset, empty, malformed and out-of-range values all give 0, so "5000" is 5000 while "5s" and "0"
// count as not given. The upper bound is one hour, which also rejects numbers too large for
// strtol, as it returns the largest long for them.
int server_timeout_from_environment() {
    const char* text = std::getenv("TALVOLINE_SERVER_TIMEOUT_MS");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end != '\0' || ms < 1 || ms > 3600 * 1000) return 0;
    return static_cast<int>(ms);
}

int server_timeout_ms() {
    const int ms = server_timeout_from_environment();
    return ms > 0 ? ms : kDefaultTimeoutMs;
}

std::string default_cache_file(const std::string& station) {
    return "talvoline-lease-" + station + ".db";
}

std::int64_t wall_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The store must already have its station set, because the result of station() is dereferenced
// without a test.
void check_cache_owner(Store& store, LeaseCache& cache) {
    const Station& me = *store.station();
    cache.check_owner(store.line_id(), store.display_name(), me.name, me.machine);
}

std::uint64_t take_lease(Store& store, LeaseCache& cache, std::uint64_t count) {
    // Read before the request, so time spent waiting for the answer shortens the lease as the
    // cache sees it and never lengthens it. Its duration is the difference of two database times,
    // so the two clocks need not agree.
    const std::int64_t sent = wall_seconds();
    LeaseInfo lease;
    const auto spans = store.take_lease(count, lease, cache.holder());
    std::uint64_t added = 0;
    // Both ends of a span belong to it: first 10 and last 14 make 5 addresses.
    for (const LeaseSpan& s : spans) added += s.last - s.first + 1;
    cache.add_spans(lease.id, lease.expires - lease.renewed, sent, spans, store.ranges());
    return added;
}

bool renew_lease(Store& store, LeaseCache& cache) {
    const CacheState state = cache.state();
    // A lease already marked reclaimed is answered from the cache alone, without a call to the
    // database.
    if (state.reclaimed) return false;
    const std::int64_t sent = wall_seconds();
    std::vector<LeaseSpan> held;
    if (state.lease_id == 0) {
        // The file knows no lease; the database may hold one this file took
        // (the answer to its first take lost on the way). Held by this file,
        // it gave none of it: every address is the file's to give.
        const auto lease = store.held_lease(cache.holder(), &held);
        if (!lease) return false;
        cache.add_spans(lease->id, lease->expires - lease->renewed, sent, held, store.ranges());
        return true;
    }
    const auto lease = store.renew_lease(state.lease_id, &held, cache.holder());
    // With no such lease, or a reclaimed one, the cache is told at once, so that the next call
    // stops at the test above.
    if (!lease || lease->reclaimed) {
        cache.reclaimed();
        return false;
    }
    cache.renewed(lease->id, lease->expires - lease->renewed, sent, held, state.returns);
    return true;
}

// Sends batches until the cache has none left: 450 records go as 200, 200 and 50, and the fourth,
// empty read ends the loop. Marking must follow sending. If the run is cut between the two, the
// batch is sent again under the same keys; marked first, it could be lost.
std::uint64_t sync_records(Store& store, LeaseCache& cache) {
    std::uint64_t sent = 0;
    for (;;) {
        const auto batch = cache.unsent(kSyncBatch);
        if (batch.empty()) return sent;
        store.send_records(batch);
        std::vector<std::string> keys;
        for (const SentRecord& r : batch) keys.push_back(r.key);
        cache.mark_sent(keys);
        sent += batch.size();
    }
}

std::uint64_t return_lease(Store& store, LeaseCache& cache) {
    sync_records(store, cache);
    if (cache.state().lease_id == 0) renew_lease(store, cache);  // a first take's answer lost
    // Read only after the renewal above, which may have just given the cache its lease id.
    const CacheState state = cache.state();
    const auto spans = cache.start_return();
    // With no lease or no addresses left there is nothing to free, so the return is finished in
    // the cache without asking the database.
    if (state.lease_id == 0 || spans.empty()) {
        cache.finish_return();
        return 0;
    }
    std::uint64_t freed = 0;
    try {
        freed = store.return_lease(state.lease_id, spans);
    } catch (const LeaseRefused&) {
        // A refusal makes the cache drop the lease, and the caller still sees the exception. Any
        // other exception skips finish_return, so the addresses stay marked as returning and the
        // return can be repeated.
        cache.reclaimed();
        throw;
    }
    cache.finish_return();
    return freed;
}

}  // namespace talvoline
