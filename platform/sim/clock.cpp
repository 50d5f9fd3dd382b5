#include "platform/sim/clock.h"

#include <time.h>

#include <cerrno>

namespace sim {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

}  // namespace

uint64_t host_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

void host_sleep_until_ns(uint64_t deadline_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(deadline_ns % kNsPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void Clock::advance_ticks() const {
    // ticks = t[ns] / (65536 / 1193182 s) = t * 1193182 / (65536 * 10^9), exactly;
    // tick n begins at the first nanosecond t with t * 1193182 >= n * 65536 * 10^9.
    __extension__ using u128 = unsigned __int128;
    constexpr u128 kPitHz = 1193182;
    constexpr u128 kDivisor = u128{65536} * 1'000'000'000u;
    const u128 ticks = u128{now_} * kPitHz / kDivisor;
    ticks_ = static_cast<uint32_t>(ticks);
    next_tick_at_ = static_cast<uint64_t>(((ticks + 1) * kDivisor + kPitHz - 1) / kPitHz);
}

Pacer::Pacer() : start_ns_(host_now_ns()) {}

uint64_t Pacer::pace(uint64_t now) const {
    uint64_t deadline = start_ns_ + now;
    // A signal does not shorten the hold: the run goes on from where the
    // wall clock says, and the tool sees the signal at its next check.
    if (host_now_ns() < deadline) host_sleep_until_ns(deadline);
    return now + kStepNs;
}

}  // namespace sim
