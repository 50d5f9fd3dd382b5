// pacing: waits that give the processor away. A wait for something whose
// time can be foreseen (the end of a VPD transfer, the next BIOS timer tick)
// sleeps while it cannot have happened yet and polls only close to its
// expected time, so that a run does not keep a processor busy for its whole
// length and runs on several adapters of one PC do not take each other's
// time slices.
//
// Everything is learned during the run from the platform's monotonic clock;
// nothing is kept from one run to the next:
// - the lateness of the host's sleeps: a sleep asked for r us takes r plus
//   the host timer's lateness (its timer slack and the wake-up). A sleep asks
//   for the time left less the expected lateness and a guard, so that it ends
//   before its target. The expected lateness is a high quantile of the last
//   16 sleeps' (the 10th smallest), each forgotten 50 ms after it was
//   measured: a wake-up far later than the others (the host ran something
//   else) does not move it, and a run of them moves it only while they are
//   recent, so that the waits sleep again once the host is quiet;
// - the phase of the BIOS tick: the clock times between which the last tick
//   change was seen; the next changes follow at the tick period.
// What the VPD transfers take is learned by the transfer wait (vpdutil).
//
// The waits' time-outs and results stay those of busy polling: a sleep only
// replaces polls that could not have seen the awaited change. On a platform
// without a monotonic clock (now_ns() is 0) nothing sleeps.
#pragma once

#include <cstdint>

namespace tv::pacing {

// Polling starts this long before a target, to absorb the spread of the
// host's wake-up times.
inline constexpr uint64_t kGuardNs = 12'000;

// The platform's monotonic clock in nanoseconds; 0 when it has none.
uint64_t now_ns();

// One sleep toward `target` (a monotonic time), taken at clock time `now`:
// asks for the time left less the expected lateness and kGuardNs (at most
// 10 ms at once, so that a caller polling a tick count sees every change).
// Returns the clock after waking, or `now` when the time left is too short
// for a sleep that would end in time.
uint64_t sleep_toward(uint64_t now, uint64_t target);
// As sleep_toward, and where the time left is too short for that but longer
// than a nap with the least lateness of the recent sleeps (and that nap long
// enough to be worth its system call, 25 us), a nap: a wait that would
// otherwise poll through all of it (a transfer about as short as the host's
// usual lateness) gives the processor away and polls only the rest.
uint64_t sleep_near(uint64_t now, uint64_t target);
// The shortest sleep the host gives, for a wait that has passed every time
// it could foresee. Returns the clock after waking.
uint64_t nap(uint64_t now);
// The lateness a sleep is expected to have, in nanoseconds.
uint64_t lateness_ns();

// A wait for changes of the BIOS tick (or of the process clock, which
// changes with it). The caller reads its clock value, stops when it is the
// awaited one and otherwise calls pause() with the value it read.
class TickWait {
public:
    // Sleeps while the next tick change cannot have come yet; notes the
    // clock times around each change it is told of.
    void pause(long value_read);

private:
    bool have_value_ = false;
    long last_value_ = 0;
    uint64_t first_clock_ = 0;        // the clock when the wait began watching
    uint64_t clock_before_last_ = 0;  // the last clock reading before last_value_ was read
    uint64_t clock_after_last_ = 0;   // the last clock reading of the previous pause
};

// Forgets everything learned (program start).
void reset_state();

}  // namespace tv::pacing
