// The lease keeper: a process of its own beside a station's run with a
// lease (`talvoline lease keep`, started by the station, never by hand). It
// keeps the lease while the station programs, so that none of its calls to
// the database holds up a board: once a second it renews the lease, sends
// the records of the lease file not yet on record, and refills the lease to
// its size when it holds fewer than its low mark; while the database does
// not answer it tries again every half second. After each round it tells
// the station on a pipe whether the database answered ("up") or not ("down
// TEXT"). It ends with the station, however the station ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "line/process.h"

namespace talvoline {

struct KeeperSettings {
    std::string database;  // the line's database text (handed over in the environment)
    std::string station;
    std::string cache;
    std::uint64_t size = 0;  // the lease's size
    std::uint64_t low = 0;   // refilled below this
    bool offline = false;    // the station could not reach the database when it started
};

class LeaseKeeper {
public:
    explicit LeaseKeeper(const KeeperSettings& settings);
    ~LeaseKeeper();
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

    enum class News { none, up, down };
    // What the keeper said since the last call (the newest news), without
    // waiting; `text` the reason of a "down".
    News poll(std::string& text);
    // Ends the keeper and waits for it.
    void stop();

private:
    ToolProcess proc_;
    std::string buffer_;
};

// The keeper's loop (`talvoline lease keep`); returns only on a failure
// that leaves it nothing to keep (the lease file unusable).
int keep_lease(const KeeperSettings& settings);

}  // namespace talvoline
