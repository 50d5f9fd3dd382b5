// The library's reset poll: only bits 1..0 reading 10b mean the adapter left
// reset. A register stuck at 03h (both bits set) or at all ones (no device
// answering) never does, so the poll runs out and ends in the fatal handler;
// bits above bit 1 are ignored.
#include <optional>

#include "tests/unit/mtlib/fixtures.h"

namespace mtlib_test {
namespace {

using namespace mtlib;

// The scripted platform, with the reset register reading `stuck` once the
// library has taken the adapter out of reset.
class StuckResetPlatform : public FakePlatform {
public:
    uint8_t stuck = 0;
    void write8(void* addr, uint8_t value) override {
        FakePlatform::write8(addr, value);
        if (log.back() == "reg.w8 0004 02") {
            functions.front().reset_countdown = 0;
            functions.front().regs[4] = stuck;
        }
    }
};

class ResetPollTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        auto backend = std::make_unique<StuckResetPlatform>();
        stuck_ = backend.get();
        fake = stuck_;
        platform::install(std::move(backend));
    }
    StuckResetPlatform* stuck_ = nullptr;
};

TEST_F(ResetPollTest, OnlyBitsOneAndZeroReading10bLeaveReset) {
    const struct {
        uint8_t value;
        bool leaves;
    } cases[] = {{0x03, false}, {0xFF, false}, {0x01, false}, {0x00, false},
                 {0x02, true},  {0xFE, true},  {0x06, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.value));
        TearDown();
        SetUp();
        stuck_->stuck = c.value;
        add_function(0x0100);
        init();
        const mtlib_pci_device dev = record(0x0100);
        std::optional<FatalCall> fatal;
        int rc = -1;
        try {
            rc = mtlib_open_pci_device(handle, &dev, 0, 0, MTLIB_OPEN_NO_PEX_CFG);
        } catch (const FatalCall& f) {
            fatal = f;
        }
        if (c.leaves) {
            EXPECT_EQ(rc, MTLIB_OK);
            EXPECT_FALSE(fatal.has_value());
            EXPECT_EQ(fake->lines("reg.r8 0004").size(), 2u) << "one read, then one poll";
        } else {
            ASSERT_TRUE(fatal.has_value());
            EXPECT_EQ(fatal->kind, FatalKind::reset_timeout);
            EXPECT_EQ(fatal->message, "mtlib: adapter 01:00.0 did not leave reset\n");
            EXPECT_EQ(fake->lines("reg.r8 0004").size(), 1u + 100000u);
        }
    }
}

}  // namespace
}  // namespace mtlib_test
