// How a store tells a live station from a dead one. A station holds a lock
// that its process keeps while it lives and the system drops when it dies,
// however it dies: on PostgreSQL a session advisory lock of its connection,
// on SQLite an flock on a file beside the database. The lock is taken inside
// the transaction that registers the station, so no other run ever sees the
// station's row without its lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "line/store/sql.h"

namespace talvoline {

class StationLock {
public:
    virtual ~StationLock() = default;
    // Takes the lock of the new station `id` for this process.
    virtual void hold(std::int64_t id) = 0;
    // Lets go of the lock held (if any).
    virtual void drop() = 0;
    // True while the process of station `id` (not this one's) holds its lock.
    virtual bool alive(std::int64_t id) = 0;
    // Cleans up after the dead station `id`.
    virtual void forget(std::int64_t id) = 0;
};

// Lock files "<database>-station-<id>.lock". The descriptor is close-on-exec;
// a forked child shares it, so a station stays alive while a child runs.
std::unique_ptr<StationLock> file_station_lock(const std::string& database);

// Advisory locks (a fixed class id, the station id) on the connection `db`.
std::unique_ptr<StationLock> advisory_station_lock(SqlConnection& db);

}  // namespace talvoline
