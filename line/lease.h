// The station's side of a lease: what passes between its cache file
// (line/store/lease_cache.h) and the line's database (line/store/store.h),
// in an order that is safe wherever it is cut: the database changes first
// and the cache follows, and each step repeated does no harm.
//
//   take     the database moves addresses from the pool's free space into
//            the station's lease; the cache then gets them (an answer lost
//            on the way is made good by the next renewal, which gives the
//            cache every address of the lease it does not know of);
//   renew    the lease's time starts again, from the moment the renewal was
//            sent (this PC's clock, kept in the cache);
//   sync     records of the cache go to the database, each with its key (a
//            record sent twice is on record once), then are marked sent;
//   return   sync, then the addresses left are marked returning in the
//            cache, freed on the database (a second return frees nothing
//            more), then dropped from the cache.
#pragma once

#include <cstdint>
#include <string>

#include "line/store/lease_cache.h"
#include "line/store/store.h"

namespace talvoline {

// The time bound of every call to a PostgreSQL database while a lease is
// in use: $TALVOLINE_SERVER_TIMEOUT_MS, else 5 s.
int server_timeout_ms();
// The bound asked for by $TALVOLINE_SERVER_TIMEOUT_MS alone; 0: none.
int server_timeout_from_environment();

// talvoline-lease-STATION.db in the current folder.
std::string default_cache_file(const std::string& station);

// This PC's clock, in seconds since 1970.
std::int64_t wall_seconds();

// Binds the cache to the store's line and this station (refused when it is
// another's).
void check_cache_owner(Store& store, LeaseCache& cache);
// Adds up to `count` addresses to the station's lease; the count added.
std::uint64_t take_lease(Store& store, LeaseCache& cache, std::uint64_t count);
// Renews the cache's lease (a reclaimed one is dropped from the cache); a
// cache that knows no lease gets the one the database holds for it, if any.
// False when the database keeps no lease of the cache in use.
bool renew_lease(Store& store, LeaseCache& cache);
// Sends the cache's records not yet on record; the count sent.
std::uint64_t sync_records(Store& store, LeaseCache& cache);
// Sync, then returns every address of the lease not given to a board; the
// count freed.
std::uint64_t return_lease(Store& store, LeaseCache& cache);

}  // namespace talvoline
