// The transfer protocol and the block cut-offs, on a simulated adapter.
#include "app/vpdutil.h"

#include <cstring>
#include <functional>

#include "tests/unit/app/sim_fixture.h"

namespace {

using namespace testsupport;
using namespace tv;

class VpdUtilTest : public SimAdapterTest {
protected:
    // Sets the size by hand instead of running the sizing, so no probe transfers precede the test.
    // The block calls take their limit from rom.
    void open_sized(AdapterSpec spec, std::vector<uint8_t> image) {
        open(spec, image);
        rom.VpdRomSize = spec.eeprom_size;
    }
    // Returns what f prints to stdout with the debug trace on. Captures cannot be nested, so f
    // must not start one itself.
    std::string debug(std::function<void()> f) {
        tv::mtutil::set_debug(true);
        testing::internal::CaptureStdout();
        f();
        tv::mtutil::set_debug(false);
        return testing::internal::GetCapturedStdout();
    }
};

// A length of zero returns 0 even for offset 5000, far past the 256 bytes. The simulated clock
// advances with register accesses, so an unchanged time shows that none took place.
TEST_F(VpdUtilTest, EmptyBlockTouchesNothing) {
    AdapterSpec spec;
    spec.eeprom_size = 256;
    open_sized(spec, pattern_image(256));
    uint8_t buf[8] = {};
    uint64_t before = machine->now_ns();
    EXPECT_EQ(vpdutil::VpdReadBlock(adapter, rom, buf, 5000, 0), 0);
    EXPECT_EQ(vpdutil::VpdWriteBlock(adapter, rom, buf, 0, 0), 0);
    EXPECT_EQ(machine->now_ns(), before);
}

// With 256 bytes, 252 + 4 ends exactly at the end and is read whole. Offset 253 is refused
// although 253 + 2 = 255 would still fit. A block of 100 at 200 is shortened to 256 - 200 = 56
// bytes and then read.
TEST_F(VpdUtilTest, RangeChecksAndCutOffs) {
    AdapterSpec spec;
    spec.eeprom_size = 256;
    auto image = pattern_image(256);
    open_sized(spec, image);
    uint8_t buf[2048] = {};
    std::string out =
        debug([&] { EXPECT_EQ(vpdutil::VpdReadBlock(adapter, rom, buf, 252, 4), 4); });
    EXPECT_EQ(out, "r");
    EXPECT_EQ(0, std::memcmp(buf, &image[252], 4));
    out = debug([&] { EXPECT_EQ(vpdutil::VpdReadBlock(adapter, rom, buf, 253, 2), 0); });
    EXPECT_EQ(out, "Error writing to addr 0xFD - out of range\n");
    out = debug([&] { EXPECT_EQ(vpdutil::VpdReadBlock(adapter, rom, buf, 200, 100), 56); });
    // Only the start is compared, since the trace of the double words read follows the message.
    EXPECT_EQ(out.rfind("Length of block correctet from 100 to 56\n", 0), 0u) << out;
    EXPECT_EQ(0, std::memcmp(buf, &image[200], 56));
}

// Six bytes take two transfers, hence "rr", but only two bytes of the second may reach the buffer;
// the 0xEE filler reveals a write past them.
TEST_F(VpdUtilTest, ReadTailCopiesOnlyItsBytes) {
    AdapterSpec spec;
    auto image = pattern_image(1024);
    open_sized(spec, image);
    uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    std::string out = debug([&] { EXPECT_EQ(vpdutil::VpdReadBlock(adapter, rom, buf, 0, 6), 6); });
    EXPECT_EQ(out, "rr");
    EXPECT_EQ(0, std::memcmp(buf, image.data(), 6));
    EXPECT_EQ(buf[6], 0xEE);
    EXPECT_EQ(buf[7], 0xEE);
}

TEST_F(VpdUtilTest, VerifyErrorStopsTheBlockBeforeTheFailingDword) {
    AdapterSpec spec;
    spec.eeprom_size = 256;
    // Bit 0 of byte 252 reads back inverted, so 0x5A becomes 0x5B in the lowest byte of the last
    // double word. The 63 before it verify, and 63 * 4 = 252 is the count returned.
    spec.flip = {{252, 0x01}};
    open_sized(spec, pattern_image(256));
    std::vector<uint8_t> data(256, 0x5A);
    // Opens the write window, which must happen before the block write; the lower 24 bits of the
    // second register are written back unchanged.
    mtlib::mtlib_out8(adapter.mtlib_handle, 0x158, 2);
    mtlib::mtlib_out32(adapter.mtlib_handle, 0x1C44, our_reg2() & 0x00FFFFFF);
    tv::mtutil::set_verbose(true);
    std::string out =
        debug([&] { EXPECT_EQ(vpdutil::VpdWriteBlock(adapter, rom, data.data(), 0, 256), 252); });
    tv::mtutil::set_verbose(false);
    EXPECT_NE(out.find("Data = 0x5a5a5a5a, Re-read = 0x5a5a5a5b, data verify error\n"),
              std::string::npos)
        << out;
}

// A tick lasts about 54.9 ms, and the call may start anywhere within one, so the third change
// comes after two to three ticks, about 109.9 to 164.8 ms. Each star in the trace is one change
// seen.
TEST_F(VpdUtilTest, TimeOutAfterTheThirdTickChange) {
    AdapterSpec spec;
    spec.no_eeprom = true;
    open_sized(spec, pattern_image(1024));
    int status = 0;
    uint64_t before = machine->now_ns();
    std::string out = debug([&] { vpdutil::VpdReadDword(adapter, 0, &status); });
    EXPECT_EQ(status, vpdutil::kNotTerminated);
    EXPECT_EQ(out, "r***-");
    double waited_ms = static_cast<double>(machine->now_ns() - before) / 1e6;
    EXPECT_GT(waited_ms, 109.0);
    EXPECT_LT(waited_ms, 166.0);
    tv::mtutil::set_verbose(true);
    testing::internal::CaptureStdout();
    // Debug is off again here, so the captured text holds the verbose message alone; the block
    // returns 0 because its first double word already failed.
    uint8_t buf[4];
    EXPECT_EQ(vpdutil::VpdReadBlock(adapter, rom, buf, 0, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TWSI transfer does not terminate\n");
}

}  // namespace
