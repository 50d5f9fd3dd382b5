// The BIOS time-of-day tick and the process clock, from the monotonic clock.
//
// The tick runs at the PC timer's rate, 1193182 / 65536 Hz (about 18.2 per
// second), counted from the monotonic clock's origin (boot). Unlike the BIOS
// count it does not fall back to 0 at midnight, so a wait that spans
// midnight does not stall. The process clock advances by 5 per tick, counted
// from the creation of the clock (the start of the run).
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

private:
    Source source_;
    uint32_t start_ticks_;
};

}  // namespace linux_host
