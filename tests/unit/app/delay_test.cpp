// mt_delay ends at the (n div 50 + 1)-th BIOS tick after the call.
#include "tests/unit/app/sim_fixture.h"

namespace {

using namespace testsupport;

class DelayTest : public SimAdapterTest {};

TEST_F(DelayTest, WaitsWholeTicks) {
    open(AdapterSpec{});
    struct Case {
        int n;
        uint32_t ticks;
    };
    for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {49, 1}, {50, 2}, {200, 5}}) {
        uint32_t start = machine->bios_ticks();
        tv::mtutil::mt_delay(c.n);
        EXPECT_EQ(machine->bios_ticks() - start, c.ticks) << c.n;
    }
}

}  // namespace

// The configuration loader's delays, in its order: each sleeps nearly all of
// its time and ends at its tick as a busy wait would. Only the first change
// of the run is looked for at 1 ms steps (the tick's phase is not known
// yet); the later ones are awaited from just before they come.
TEST_F(DelayTest, SleepsBetweenTicksAndEndsAtTheTick) {
    open(AdapterSpec{});
    auto tick_start_ns = [](uint64_t tick) {
        unsigned __int128 n = static_cast<unsigned __int128>(tick) * 65536u * 1'000'000'000u;
        return static_cast<uint64_t>((n + 1193182u - 1) / 1193182u);
    };
    bool first = true;
    for (int n : {200, 1, 50, 50, 200}) {
        const uint64_t t = machine->now_ns(), slept = machine->asleep_ns();
        tv::mtutil::mt_delay(n);
        const uint64_t end = machine->now_ns();
        const uint64_t tick_at = tick_start_ns(machine->bios_ticks());
        ASSERT_GE(end, tick_at) << n;
        EXPECT_LE(end - tick_at, first ? 1'100'000u : 10'000u) << n;
        EXPECT_GE(machine->asleep_ns() - slept, (end - t) * 95 / 100) << n;
        first = false;
    }
}
