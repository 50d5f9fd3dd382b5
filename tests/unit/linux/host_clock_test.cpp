// The BIOS tick from a nanosecond clock, the process clock it drives, and
// the host's sleep.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>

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
    uint64_t ns = host->monotonic_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // at least 2 boundaries
    EXPECT_GE(host->bios_ticks() - first, 2u);
    EXPECT_GE(host->process_clock() - clock, 10);
    EXPECT_EQ(host->process_clock() % 5, 0);
    // The clock the waits learn from is the one the ticks come from.
    const uint64_t later = host->monotonic_ns();
    EXPECT_GE(later - ns, 120'000'000u);
    EXPECT_LE(host->bios_ticks() - ticks_from_ns(later), 1u);  // a boundary may fall between
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST(HostSleep, LastsAtLeastTheRequestEvenWhenASignalArrives) {
    // A handler without SA_RESTART: the sleep is interrupted 5 ms in.
    struct sigaction on_alarm {
    }, saved{};
    on_alarm.sa_handler = [](int) {};
    sigaction(SIGALRM, &on_alarm, &saved);
    itimerval once{};
    once.it_value.tv_usec = 5000;
    auto host = make("/nonexistent");

    auto start = std::chrono::steady_clock::now();
    setitimer(ITIMER_REAL, &once, nullptr);
    host->sleep_us(30'000);
    double slept = ms_since(start);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_GE(slept, 30.0);
    EXPECT_LT(slept, 500.0);

    start = std::chrono::steady_clock::now();
    host->sleep_us(0);
    EXPECT_LT(ms_since(start), 1.0);
}

TEST(HostSleep, SetsASmallTimerSlackOverAnInheritedLargeOne) {
    long slack = 0;
    std::thread worker([&] {
        prctl(PR_SET_TIMERSLACK, 20'000'000UL, 0, 0, 0);  // 20 ms, as a parent might leave
        auto host = make("/nonexistent");
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 5; ++i) host->sleep_us(1000);
        slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        EXPECT_LT(ms_since(start), 50.0) << "each sleep took the inherited slack";
    });
    worker.join();
    EXPECT_EQ(slack, 50'000);
}

}  // namespace
}  // namespace linux_host
