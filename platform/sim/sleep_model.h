// SleepModel: how late the simulated host's sleeps come back.
//
// An ordinary sleep is late by sleep_overshoot_us plus a value drawn evenly
// from -sleep_jitter_us .. +sleep_jitter_us (never below 0), so that the
// overshoot stays the median. With sleep_outlier_every = n, one sleep in each
// run of n is late by sleep_outlier_us instead (the host running something
// else); where in the run it falls is drawn as well. The draws come from a
// generator seeded with sleep_seed: the same machine file gives the same
// lateness at every run.
//
// With real_sleeps the host itself sleeps: the request is slept on the
// monotonic clock (under the calling thread's timer slack) and the lateness
// is what the wake-up actually took beyond it.
#pragma once

#include <cstdint>

#include "platform/sim/machine_desc.h"

namespace sim {

class SleepModel {
public:
    explicit SleepModel(const HostDesc& host);

    // Sleeps `us` (above 0) and returns the simulated time it took in ns:
    // the request and its lateness.
    uint64_t sleep(uint32_t us);

private:
    uint64_t next_random();
    uint64_t drawn_lateness_ns();
    static uint64_t real_sleep_ns(uint32_t us);

    bool real_;
    uint64_t median_ns_;
    uint64_t jitter_ns_;
    uint32_t outlier_every_;
    uint64_t outlier_ns_;
    uint64_t state_;           // the generator's state
    uint32_t in_run_ = 0;      // sleeps of the current run of outlier_every_ so far
    uint32_t outlier_at_ = 0;  // the place of the current run's outlier
};

}  // namespace sim
