// Simulated time: what advances it, and the BIOS tick computed from it.
#include <gtest/gtest.h>

#include "platform/sim/clock.h"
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

}  // namespace
}  // namespace simtest
