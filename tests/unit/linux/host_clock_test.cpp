// The BIOS tick from a nanosecond clock, and the process clock it drives.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/linux/host_clock.h"
#include "platform/linux/linux_host.h"

namespace linux_host {
namespace {

TEST(TicksFromNs, PcTimerRateWithoutOverflow) {
    struct Case {
        uint64_t ns;
        uint32_t ticks;
    } cases[] = {
        {0, 0},
        {54925401, 0},  // 65536 / 1193182 s is 54925401.15 ns
        {54925402, 1},
        {1000000000, 18},
        {3600ull * 1000000000, 65543},
        {86400ull * 1000000000, 1573042},
        {946080000000000000ull, 44948115},  // 30 years, count taken mod 2^32
    };
    for (const auto& c : cases) EXPECT_EQ(ticks_from_ns(c.ns), c.ticks) << c.ns;
}

TEST(HostClockTest, ProcessClockCountsFivePerTickFromCreation) {
    uint64_t now = 10'000'000'000;  // 10 s: tick 182
    HostClock clock([&now] { return now; });
    EXPECT_EQ(clock.bios_ticks(), 182u);
    EXPECT_EQ(clock.process_clock(), 0);
    now += 54'925'402;  // past the next boundary (183 starts at 10.0509 s)
    EXPECT_EQ(clock.process_clock(), 5);
    now = 11'000'000'000;  // tick 200
    EXPECT_EQ(clock.process_clock(), 90);
}

TEST(HostClockTest, BackendTicksFollowTheMonotonicClock) {
    auto host = make("/nonexistent");
    uint32_t first = host->bios_ticks();
    long clock = host->process_clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // at least 2 boundaries
    EXPECT_GE(host->bios_ticks() - first, 2u);
    EXPECT_GE(host->process_clock() - clock, 10);
    EXPECT_EQ(host->process_clock() % 5, 0);
}

}  // namespace
}  // namespace linux_host
