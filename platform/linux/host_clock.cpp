/*
 * Derives BIOS-style ticks and a process clock from one nanosecond source, and sleeps on the real
 * monotonic clock. Both readings go through ticks_from_ns(), so they step together.
 */
#include "platform/linux/host_clock.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

#include <utility>

namespace linux_host {
namespace {

constexpr uint64_t kTimerHz = 1193182;
constexpr uint64_t kTimerDivisor = 65536;
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint64_t kNsPerUs = 1000;
constexpr unsigned long kTimerSlackNs = 50'000;  // the lateness a sleep may get

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// floor(ns * Hz / 1e9 / 65536), split at whole seconds so the products stay
// far inside 64 bits.
uint32_t ticks_from_ns(uint64_t ns) {
    // For 1.5 s this is 1193182 + 596591 = 1789773 timer counts, and the division by 65536 below
    // gives 27 whole ticks.
    uint64_t timer_counts =
        ns / kNsPerSecond * kTimerHz + ns % kNsPerSecond * kTimerHz / kNsPerSecond;
    return static_cast<uint32_t>(timer_counts / kTimerDivisor);
}

// source_ is declared before start_ticks_, so it is already set when the first reading is taken.
HostClock::HostClock(Source source)
    : source_(source ? std::move(source) : Source(monotonic_ns)),
      start_ticks_(ticks_from_ns(source_())) {}

uint32_t HostClock::bios_ticks() const {
    return ticks_from_ns(source_());
}

long HostClock::process_clock() const {
    // The unsigned difference stays right when the tick count wraps: from 4294967295 to 2 is 3
    // ticks, which gives 15.
    return 5 * static_cast<long>(static_cast<uint32_t>(bios_ticks() - start_ticks_));
}

void HostClock::sleep_us(uint32_t us) {
    if (us == 0) return;
    if (!slack_set_) {
        prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
        slack_set_ = true;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The sum may pass one second, so it is split again: 999999000 ns plus 5 us carries 1 s and
    // leaves 4000 ns.
    uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + uint64_t{us} * kNsPerUs;
    deadline.tv_sec += static_cast<time_t>(ns / kNsPerSecond);
    deadline.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace linux_host
