// The BIOS time-of-day tick and the process clock, from the monotonic clock.
//
// The tick runs at the PC timer's rate, 1193182 / 65536 Hz (about 18.2 per
// second), counted from the monotonic clock's origin (boot). Unlike the BIOS
// count it does not fall back to 0 at midnight, so a wait that spans
// midnight does not stall. The process clock advances by 5 per tick, counted
// from the creation of the clock (the start of the run).
//
// Sleeps run on CLOCK_MONOTONIC to an absolute deadline, so a signal that
// interrupts one does not shorten it, and under a timer slack of 50 us (set
// for the calling thread at its first sleep): a parent or service manager may
// have handed down a much larger slack, which would make every short sleep
// late by that much. Sleeps always use the real clock, whatever the source
// of the ticks.
#pragma once

#include <cstdint>
#include <functional>

namespace linux_host {

// Whole timer ticks in `ns` nanoseconds.
uint32_t ticks_from_ns(uint64_t ns);

class HostClock {
public:
    using Source = std::function<uint64_t()>;  // nanoseconds, never decreasing

    // An empty source reads CLOCK_MONOTONIC.
    explicit HostClock(Source source = {});

    uint32_t bios_ticks() const;
    long process_clock() const;
    // The source's reading (CLOCK_MONOTONIC unless a test gave another).
    uint64_t now_ns() const { return source_(); }
    // At least `us` microseconds; 0 returns at once.
    void sleep_us(uint32_t us);

private:
    Source source_;
    uint32_t start_ticks_;
    bool slack_set_ = false;
};

}  // namespace linux_host
