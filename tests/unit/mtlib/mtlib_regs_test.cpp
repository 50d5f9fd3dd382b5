// Register operations on the simulated machine: checks, the memory path with
// its wrap, the I/O path with its window select, and the window bounds.
#include <functional>

#include "mtlib/dj_sys.h"
#include "tests/unit/mtlib/fixtures.h"

namespace mtlib_test {
namespace {

using namespace mtlib;

// Drives register reads and writes on the simulated adapter and compares the resulting trace lines
// with the accesses expected. The helper open takes 0 for memory or 1 for ports and marks the
// trace last, so the lines checked belong to the test's own operations. The first two tests do
// without it: one needs a closed device, the other peeks through a device record.
class RegsTest : public SimTest {
protected:
    void open(int use_io) {
        load({testsupport::AdapterSpec{}});
        auto devices = list();
        ASSERT_EQ(devices.size(), 1u);
        ASSERT_EQ(mtlib_open_pci_device(handle, &devices[0], use_io, 0, MTLIB_OPEN_NO_PEX_CFG),
                  MTLIB_OK);
        mark();
    }
};

TEST_F(RegsTest, OperationsNeedAnOpenDeviceButCheckTheValuePointerFirst) {
    load({testsupport::AdapterSpec{}});
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t d = 0;
    const std::function<int()> calls[] = {
        [&] { return mtlib_in8(handle, 4, &b); },  [&] { return mtlib_in16(handle, 4, &w); },
        [&] { return mtlib_in32(handle, 4, &d); }, [&] { return mtlib_out8(handle, 4, 1); },
        [&] { return mtlib_out16(handle, 4, 1); }, [&] { return mtlib_out32(handle, 4, 1); },
    };
    for (const auto& call : calls) EXPECT_EQ(call(), MTLIB_ERR_NOT_OPEN);
    EXPECT_EQ(last_error(handle), "No device opened");
    // The device is still closed, so a parameter error here proves that the pointer is checked
    // first.
    EXPECT_EQ(mtlib_in8(handle, 4, nullptr), MTLIB_ERR_PARAM);
    EXPECT_EQ(mtlib_in16(handle, 4, nullptr), MTLIB_ERR_PARAM);
    EXPECT_EQ(mtlib_in32(handle, 4, nullptr), MTLIB_ERR_PARAM);
    EXPECT_EQ(last_error(handle), "At least one invalid function parameter");
    EXPECT_TRUE(trace_of({"reg.", "port.", "mem."}).empty());
}

// The line's survey reads a MAC address with one peek: six byte reads in
// order through one mapping, and nothing for a range past the register file.
TEST_F(RegsTest, APeekOfSeveralBytesReadsThemInOrderThroughOneMapping) {
    load({testsupport::AdapterSpec{}});
    auto devices = list();
    ASSERT_EQ(devices.size(), 1u);
    // A peek maps the registers for itself, without an open device, and uses one table entry
    // whatever the byte count.
    const int mappings = nextHandle;
    mark();
    uint8_t mac[6] = {};
    ASSERT_EQ(mtlib_peek_bytes(handle, &devices[0], 0x100, 6, mac), MTLIB_OK);
    EXPECT_EQ(nextHandle, mappings + 1);
    const auto lines = trace_of({"reg.", "port.", "mem."});
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        uint8_t one = 0;
        // The single peeks serve as a reference. Their own trace lines do not disturb the check,
        // as lines was taken before them.
        ASSERT_EQ(mtlib_peek_in8(handle, &devices[0], static_cast<uint16_t>(0x100 + i), &one),
                  MTLIB_OK);
        EXPECT_EQ(mac[i], one);
        EXPECT_EQ(lines[static_cast<size_t>(i)].substr(0, 11), "reg.r8 010" + std::to_string(i));
    }
    const int before = nextHandle;
    // An empty range, one that ends at 4001h and one that starts at the end of the 4000h bytes.
    // Peeks do not wrap the way register operations do.
    const std::pair<uint16_t, uint16_t> refused[] = {{0x100, 0}, {0x3FFF, 2}, {0x4000, 1}};
    for (const auto& [offset, count] : refused) {
        EXPECT_EQ(mtlib_peek_bytes(handle, &devices[0], offset, count, mac), MTLIB_ERR_PARAM)
            << offset << " x" << count;
    }
    // The refusals come before any mapping, so they cost no table entry.
    EXPECT_EQ(nextHandle, before);
}

TEST_F(RegsTest, MemoryPathIsOneAccessOfTheWidthAskedFor) {
    open(0);
    uint8_t chip = 0;
    uint32_t mac = 0;
    ASSERT_EQ(mtlib_in8(handle, 0x11B, &chip), MTLIB_OK);
    ASSERT_EQ(mtlib_in32(handle, 0x100, &mac), MTLIB_OK);
    ASSERT_EQ(mtlib_out16(handle, 0x158, 0x12345), MTLIB_OK);
    const auto lines = trace_of({"reg.", "port.", "mem."});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "reg.r8 011b b3");
    EXPECT_EQ(lines[1].substr(0, 12), "reg.r32 0100");
    EXPECT_EQ(lines[2], "reg.w16 0158 2345") << "the low 16 bits are written";
    EXPECT_EQ(chip, 0xB3);
}

TEST_F(RegsTest, MemoryOffsetsWrapAt16KiB) {
    open(0);
    uint8_t chip = 0;
    // Only the low 14 bits of the offset count: 0x411B becomes 0x11B, and 0x4004 below becomes the
    // reset register 4.
    ASSERT_EQ(mtlib_in8(handle, 0x411B, &chip), MTLIB_OK);
    EXPECT_EQ(chip, 0xB3);
    ASSERT_EQ(mtlib_out8(handle, 0x4004, 1), MTLIB_OK);
    EXPECT_EQ(trace_of({"reg."}), (std::vector<std::string>{"reg.r8 011b b3", "reg.w8 0004 01"}));
}

TEST_F(RegsTest, IoPathSelectsTheWindowForOffsetsFrom128) {
    open(1);
    uint8_t chip = 0;
    uint8_t reset = 0;
    uint32_t mac = 0;
    ASSERT_EQ(mtlib_in8(handle, 0x11B, &chip), MTLIB_OK);
    ASSERT_EQ(mtlib_in8(handle, 0x004, &reset), MTLIB_OK);
    ASSERT_EQ(mtlib_in32(handle, 0x100, &mac), MTLIB_OK);
    ASSERT_EQ(mtlib_out8(handle, 0x17F, 0x5A), MTLIB_OK);
    EXPECT_EQ(chip, 0xB3);
    std::vector<std::string> ports;
    // The last field, the value, is cut off so that the list compares only the access and its
    // port.
    for (const auto& line : trace_of({"port."})) ports.push_back(line.substr(0, line.rfind(' ')));
    // Offset 4 is below 0x80 and goes straight to port 1004. The others lie in block 2 and use the
    // upper half of the window: 0x11B at 1000h + 80h + 1Bh = 109B, 0x100 at 1080 and 0x17F at
    // 10FF.
    EXPECT_EQ(ports, (std::vector<std::string>{"port.w8 1000", "port.r8 109b", "port.r8 1004",
                                               "port.w8 1000", "port.r32 1080", "port.w8 1000",
                                               "port.w8 10ff"}));
    const auto selects = trace_of({"port.w8 1000"});
    EXPECT_EQ(selects,
              (std::vector<std::string>{"port.w8 1000 02", "port.w8 1000 02", "port.w8 1000 02"}))
        << "the window is selected before every access, not remembered";
}

struct RangeCase {
    int use_io;
    std::function<int(mtlib_handle_t)> call;
    int result;
};

TEST_F(RegsTest, AccessesReachingPastTheWindowAreRefused) {
    // Static storage lets the lambdas below use these variables without a capture.
    static uint16_t w;
    static uint32_t d;
    // The offset wraps first, then the width is checked: 0x7FFE becomes 0x3FFE, and four bytes end
    // at 4002h, past 4000h. 0xFFFE also becomes 0x3FFE, but two bytes end exactly at 4000h and
    // pass.
    const RangeCase memory[] = {
        {0, [](auto h) { return mtlib_in16(h, 0x3FFF, &w); }, MTLIB_ERR_PARAM},
        {0, [](auto h) { return mtlib_in32(h, 0x3FFD, &d); }, MTLIB_ERR_PARAM},
        {0, [](auto h) { return mtlib_out32(h, 0x7FFE, 0); }, MTLIB_ERR_PARAM},
        {0, [](auto h) { return mtlib_in32(h, 0x3FFC, &d); }, MTLIB_OK},
        {0, [](auto h) { return mtlib_in16(h, 0xFFFE, &w); }, MTLIB_OK},
    };
    open(0);
    for (const auto& c : memory) EXPECT_EQ(c.call(handle), c.result);
    EXPECT_EQ(trace_of({"reg.", "mem."}).size(), 2u) << "refused accesses touch nothing";
    // The two accepted accesses ran last, so a success leaves the earlier error text in place.
    EXPECT_EQ(last_error(handle), "Register access reaches past the register window");
}

TEST_F(RegsTest, IoAccessesReachingPastThePortWindowAreRefused) {
    open(1);
    uint16_t w = 0;
    uint32_t d = 0;
    // 0x17F falls on the last of the 256 ports, so a second byte has no room. 0x3FFD falls on port
    // FDh, and four bytes would end at 101h.
    EXPECT_EQ(mtlib_in16(handle, 0x17F, &w), MTLIB_ERR_PARAM);
    EXPECT_EQ(mtlib_out32(handle, 0x3FFD, 0), MTLIB_ERR_PARAM);
    // The bounds are checked before the window select, so not even that port is written.
    EXPECT_TRUE(trace_of({"port."}).empty());
    // The start offset alone decides the path: 0x7E is below 0x80 and goes direct, though the
    // access runs on to 0x81.
    EXPECT_EQ(mtlib_in32(handle, 0x7E, &d), MTLIB_OK) << "inside the 256 ports";
    // 0x17E falls on port FEh, and its two bytes end exactly at 100h.
    EXPECT_EQ(mtlib_in16(handle, 0x17E, &w), MTLIB_OK);
}

}  // namespace
}  // namespace mtlib_test
