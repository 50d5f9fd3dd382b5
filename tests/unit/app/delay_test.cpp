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
