// Clock: simulated time. It starts at 0 when the machine is loaded and
// advances by access_ns at every register, port, configuration and clock
// access, by the request and the host's lateness at every platform sleep, and
// by nothing else, so a run is deterministic and a time-out costs no real
// time. It also keeps the time of the next scheduled event (a VPD transfer
// that completes, the realtime pacer's next look), so that one compare per
// access finds it due.
//
// Pacer: the hold of a realtime machine on simulated time. Whenever simulated
// time is ahead of the wall time since the machine was loaded, the run sleeps
// until the wall clock has caught up. It looks every kStepNs of simulated
// time, so a run is never more than that ahead of the wall clock; a run whose
// accesses cost more real time than simulated time simply falls behind.
#pragma once

#include <cstdint>
#include <limits>

namespace sim {

class Clock {
public:
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

    explicit Clock(uint32_t access_ns) : access_ns_(access_ns) { advance_ticks(); }

    // One access: the time moves on. True when a scheduled event is due.
    bool tick() {
        now_ += access_ns_;
        return now_ >= next_event_;
    }
    uint64_t now() const { return now_; }
    // A sleep or another stretch of `ns` without accesses. True when a
    // scheduled event is due.
    bool advance(uint64_t ns) {
        now_ += ns;
        return now_ >= next_event_;
    }

    void schedule(uint64_t at) {
        if (at < next_event_) next_event_ = at;
    }
    void clear_schedule() { next_event_ = kNever; }

    // BIOS time-of-day ticks since load: one tick is 65536 / 1193182 s. The
    // count is kept with the time its next tick begins, so the poll loops,
    // which read it at every turn, pay one compare instead of a division.
    uint32_t bios_ticks() const {
        if (now_ >= next_tick_at_) advance_ticks();
        return ticks_;
    }
    // The process clock: 5 units per BIOS tick since load.
    long process_clock() const { return 5L * static_cast<long>(bios_ticks()); }

private:
    // Recomputes the tick count from the time and the start of the next tick.
    void advance_ticks() const;

    uint64_t now_ = 0;
    uint64_t next_event_ = kNever;
    uint32_t access_ns_;
    mutable uint32_t ticks_ = 0;
    mutable uint64_t next_tick_at_ = 0;
};

// The host's monotonic clock, in nanoseconds.
uint64_t host_now_ns();

// Sleeps on the host until its monotonic clock reads `deadline_ns`; a signal
// does not shorten the sleep.
void host_sleep_until_ns(uint64_t deadline_ns);

class Pacer {
public:
    static constexpr uint64_t kStepNs = 1'000'000;

    // The wall clock's part starts now.
    Pacer();

    // Sleeps while simulated time `now` is ahead of the wall time since the
    // start; returns the simulated time of the next look.
    uint64_t pace(uint64_t now) const;

private:
    uint64_t start_ns_;  // CLOCK_MONOTONIC at the start
};

}  // namespace sim
