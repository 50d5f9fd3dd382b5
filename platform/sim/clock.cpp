#include "platform/sim/clock.h"

namespace sim {

uint32_t Clock::bios_ticks() const {
    // ticks = t[ns] / (65536 / 1193182 s) = t * 1193182 / (65536 * 10^9), exactly.
    __extension__ using u128 = unsigned __int128;
    constexpr u128 kPitHz = 1193182;
    constexpr u128 kDivisor = u128{65536} * 1'000'000'000u;
    return static_cast<uint32_t>(u128{now_} * kPitHz / kDivisor);
}

}  // namespace sim
