#include "platform/sim/clock.h"

namespace sim {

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

}  // namespace sim
