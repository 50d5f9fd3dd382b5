// Simulated time: what advances it, the BIOS tick computed from it, sleeps,
// and the realtime machine that holds it to the wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/sim/clock.h"
#include "tests/support/run_tool.h"
#include "tests/unit/sim/sim_rig.h"

namespace simtest {
namespace {

TEST(Clock, BiosTicksAreExactAcrossTheWholeRange) {
    sim::Clock c(1'000'000);  // 1 ms per access
    // A tick is 54.9254 ms: 54 ms is still tick 0, 55 ms tick 1.
    for (int i = 0; i < 54; ++i) c.tick();
    EXPECT_EQ(c.bios_ticks(), 0u);
    c.tick();
    EXPECT_EQ(c.bios_ticks(), 1u);
    EXPECT_EQ(c.process_clock(), 5);
    // 20000 s: t * 1193182 no longer fits in 64 bits.
    sim::Clock late(1'000'000'000);
    for (int i = 0; i < 20000; ++i) late.tick();
    EXPECT_EQ(late.now(), 20'000'000'000'000u);
    EXPECT_EQ(late.bios_ticks(), 364130u);  // floor(20000 * 1193182 / 65536)
}

TEST(Clock, KeptTickCountEqualsTheFormulaAtEveryAccess) {
    // Odd access times land on and around tick boundaries in every phase.
    for (uint32_t access_ns : {1u, 333u, 7919u, 54'925'493u}) {
        sim::Clock c(access_ns);
        for (int i = 0; i < 300'000; ++i) {
            unsigned __int128 ticks =
                static_cast<unsigned __int128>(c.now()) * 1193182u / (65536ull * 1'000'000'000ull);
            ASSERT_EQ(c.bios_ticks(), static_cast<uint32_t>(ticks)) << access_ns << " " << i;
            c.tick();
        }
    }
}

TEST(Clock, OnlyRegisterPortConfigAndClockAccessesCostTime) {
    HostSpec host;
    host.access_ns = 250;
    SimRig rig({AdapterSpec{}}, host);
    auto& p = rig.p();
    uint64_t t = p.now_ns();
    uint32_t edx;
    uint16_t bdf;
    p.pci_bios_present(edx);
    p.pci_find_device(0x7A20, 0x1F5A, 0, bdf);
    p.int2f_1600_al();
    uint8_t* r = rig.map();
    EXPECT_EQ(p.now_ns(), t);
    uint8_t b;
    p.pci_read_config_byte(kBdf, 0, b);
    p.read8(r);
    p.in8(0x1004);
    p.bios_ticks();
    p.process_clock();
    EXPECT_EQ(p.now_ns(), t + 5 * 250);
    // The monotonic clock reads simulated time, after its own access.
    EXPECT_EQ(p.monotonic_ns(), t + 6 * 250);
    EXPECT_EQ(p.now_ns(), t + 6 * 250);
    EXPECT_EQ(p.asleep_ns(), 0u);
}

TEST(Clock, TicksAdvanceWhilePollingTheClock) {
    SimRig rig;
    uint32_t first = rig.p().bios_ticks();
    int calls = 0;
    while (rig.p().bios_ticks() == first) ++calls;
    // 54925 us per tick at 1 us per call.
    EXPECT_NEAR(calls, 54925, 2);
    EXPECT_EQ(rig.p().process_clock(), 5);
}

TEST(Clock, SleepAdvancesByTheRequestAndTheHostsLateness) {
    struct Case {
        int overshoot_us;
        uint32_t request_us;
        uint64_t advance_ns;
    } cases[] = {
        {60, 1000, 1'060'000},  // the default lateness
        {0, 1000, 1'000'000},
        {60, 0, 0},  // nothing to wait for: no lateness either
        {1'000'000, 55'000, 1'055'000'000},
    };
    for (const Case& c : cases) {
        HostSpec host;
        host.sleep_overshoot_us = c.overshoot_us;
        SimRig rig({AdapterSpec{}}, host);
        uint64_t t = rig.p().now_ns();
        rig.p().sleep_us(c.request_us);
        rig.p().sleep_us(c.request_us);
        EXPECT_EQ(rig.p().now_ns() - t, 2 * c.advance_ns) << c.overshoot_us << " " << c.request_us;
        EXPECT_EQ(rig.p().asleep_ns(), 2 * c.advance_ns) << "the time asleep is counted";
        t += c.advance_ns;
        // The tick count follows, as a time-out measured across sleeps needs.
        unsigned __int128 ticks = static_cast<unsigned __int128>(t + c.advance_ns + 1000) *
                                  1193182u / (65536ull * 1'000'000'000ull);
        EXPECT_EQ(rig.p().bios_ticks(), static_cast<uint32_t>(ticks));
        EXPECT_TRUE(rig.trace().empty()) << "a sleep or a clock reading was traced";
    }
}

TEST(Clock, TransferCompletesWhenSleepsHaveCoveredItsTime) {
    AdapterSpec a;
    a.read_us = 600;
    HostSpec host;
    host.access_ns = 1;
    host.sleep_overshoot_us = 0;
    SimRig rig({a}, host);
    rig.map();
    rig.w16(kMirror + 0x52, 0x0010);  // a read of offset 10h starts
    rig.p().sleep_us(599);
    EXPECT_EQ(rig.r16(kMirror + 0x52) & 0x8000, 0) << "done 1 us early";
    rig.p().sleep_us(1);
    EXPECT_EQ(rig.r16(kMirror + 0x52), 0x8010);
}

// The lateness of each of `n` sleeps of 1 us on a machine with this host.
std::vector<uint64_t> latenesses(const HostSpec& host, int n) {
    SimRig rig({AdapterSpec{}}, host);
    std::vector<uint64_t> late;
    for (int i = 0; i < n; ++i) {
        const uint64_t t = rig.p().now_ns();
        rig.p().sleep_us(1);
        late.push_back(rig.p().now_ns() - t - 1000);
    }
    EXPECT_EQ(rig.p().sleeps(), static_cast<uint64_t>(n));
    return late;
}

// A host whose lateness spreads: the overshoot stays the median of the
// ordinary sleeps, each lies within the jitter, one in each run of
// sleep_outlier_every is the outlier (at a drawn place), and the same seed
// gives the same sleeps while another seed gives others.
TEST(Clock, SleepLatenessSpreadsAroundTheOvershootWithSeededOutliers) {
    HostSpec host;
    host.sleep_overshoot_us = 60;
    host.sleep_jitter_us = 20;
    host.sleep_outlier_every = 50;
    host.sleep_outlier_us = 400;
    const int n = 2000;
    const auto late = latenesses(host, n);
    std::vector<uint64_t> ordinary;
    std::vector<size_t> outlier_at;
    for (size_t i = 0; i < late.size(); ++i) {
        if (late[i] == 400'000) {
            outlier_at.push_back(i);
            continue;
        }
        EXPECT_GE(late[i], 40'000u) << i;
        EXPECT_LE(late[i], 80'000u) << i;
        ordinary.push_back(late[i]);
    }
    ASSERT_EQ(outlier_at.size(), static_cast<size_t>(n / 50));
    for (size_t k = 0; k < outlier_at.size(); ++k) EXPECT_EQ(outlier_at[k] / 50, k);
    EXPECT_NE(outlier_at[0] % 50, outlier_at[1] % 50) << "the places are drawn, not fixed";
    std::sort(ordinary.begin(), ordinary.end());
    EXPECT_NEAR(static_cast<double>(ordinary[ordinary.size() / 2]), 60'000.0, 2'000.0);
    EXPECT_GT(ordinary.back() - ordinary.front(), 35'000u) << "the jitter spreads";

    EXPECT_EQ(latenesses(host, n), late) << "the same seed, the same sleeps";
    host.sleep_seed = 2;
    EXPECT_NE(latenesses(host, n), late);
    // A jitter wider than the median never makes a sleep early.
    host.sleep_overshoot_us = 5;
    host.sleep_outlier_every = 0;
    for (uint64_t l : latenesses(host, 200)) EXPECT_LE(l, 25'000u);
}

// Real sleeps: the host sleeps, and simulated time moves by what it took.
TEST(Clock, RealSleepsAdvanceByTheTimeTheHostSlept) {
    HostSpec host;
    host.real_sleeps = true;
    SimRig rig({AdapterSpec{}}, host);
    const uint64_t t = rig.p().now_ns();
    auto start = std::chrono::steady_clock::now();
    rig.p().sleep_us(3000);
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    const uint64_t passed = rig.p().now_ns() - t;
    EXPECT_GE(passed, 3'000'000u);
    EXPECT_LE(passed, static_cast<uint64_t>(wall));
    EXPECT_EQ(rig.p().asleep_ns(), passed);
}

// The wall time that `work` takes on a machine with this realtime setting.
double wall_ms(bool realtime, const std::function<void(SimRig&)>& work) {
    HostSpec host;
    host.realtime = realtime;
    SimRig rig({AdapterSpec{}}, host);
    rig.map();
    auto start = std::chrono::steady_clock::now();
    work(rig);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST(Realtime, SimulatedTimeIsHeldToTheWallClock) {
    auto sleeps = [](SimRig& rig) {
        for (int i = 0; i < 30; ++i) rig.p().sleep_us(4940);  // 150 ms with the lateness
    };
    auto accesses = [](SimRig& rig) {
        for (int i = 0; i < 150'000; ++i) rig.r8(0x11B);  // 150 ms at 1 us each
    };
    EXPECT_GE(wall_ms(true, sleeps), 149.0);
    EXPECT_GE(wall_ms(true, accesses), 149.0);
    // Generous bounds: a loaded machine (a sanitizer build among parallel tests)
    // may be late, never early.
    EXPECT_LT(wall_ms(true, sleeps), 5000.0);
    EXPECT_LT(wall_ms(true, accesses), 5000.0);
    // Without realtime the same simulated time costs next to no wall time.
    EXPECT_LT(wall_ms(false, sleeps), 50.0);
}

TEST(Realtime, ReadingAnEepromTakesItsTransferTimeInWallTime) {
    AdapterSpec a;
    a.eeprom_size = 256;
    a.read_us = 6000;  // 64 reads of 6 ms: at least 384 ms, whatever else the run does
    a.write_us = 5000;
    std::vector<uint8_t> image(256);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    for (bool realtime : {false, true}) {
        testsupport::TempDir dir;
        testsupport::write_file(dir / "board1.eeprom", image);
        HostSpec host;
        host.realtime = realtime;
        auto machine = testsupport::write_machine(dir.path(), host, {a});
        auto start = std::chrono::steady_clock::now();
        auto r = testsupport::run_tool(machine, {"-R", "out.raw"}, dir.path());
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testsupport::read_file(dir / "out.raw"), image);
        if (realtime) {
            EXPECT_GE(ms, 384.0);
            EXPECT_LT(ms, 1500.0);
        } else {
            EXPECT_LT(ms, 300.0) << "a plain machine waits for nothing";
        }
    }
}

}  // namespace
}  // namespace simtest
