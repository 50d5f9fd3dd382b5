// Port access on a fake sysfs tree: ports inside the claimed function's I/O
// BAR go to its resource file at the port's offset; every other port is
// refused.
#include <gtest/gtest.h>

#include "tests/support/fake_sysfs.h"

namespace linuxtest {
namespace {

// The default function's I/O window is e000..e0ff in BAR 2.
using Ports = OneFunctionHost;

TEST_F(Ports, AccessesInsideTheWindowReachTheResourceFile) {
    // The file offset is the port minus the window base: e09b - e000 = 9b.
    EXPECT_EQ(host->in8(0xE09B), pattern(0x9B));
    EXPECT_EQ(host->in16(0xE010), pattern(0x10) | pattern(0x11) << 8);
    // The highest aligned dword, e0fc to e0ff, ends on the last byte of the window and must still
    // be allowed.
    EXPECT_EQ(host->in32(0xE0FC), static_cast<uint32_t>(pattern(0xFC) | pattern(0xFD) << 8 |
                                                        pattern(0xFE) << 16 | pattern(0xFF) << 24));
    host->out8(0xE000, 0x02);
    host->out16(0xE004, 0xBEEF);
    host->out32(0xE0FC, 0x11223344);
    auto file = sysfs.resource(adapter, 2);
    EXPECT_EQ(file[0x00], 0x02);
    EXPECT_EQ(file[0x04], 0xEF);
    EXPECT_EQ(file[0x05], 0xBE);
    EXPECT_EQ(file[0x06], pattern(0x06));
    EXPECT_EQ(file[0xFC], 0x44);
    EXPECT_EQ(file[0xFF], 0x11);
    // The writes must not have extended the file past the 0x100 bytes of the BAR.
    EXPECT_EQ(file.size(), 0x100u);
    EXPECT_EQ(host->in16(0xE004), 0xBEEF);
    EXPECT_TRUE(lines.empty());
}

TEST_F(Ports, OtherPortsReadAllOnesDropWritesAndAreExplainedOnce) {
    auto before = sysfs.resource(adapter, 2);
    EXPECT_EQ(host->in8(0x0080), 0xFF);
    EXPECT_EQ(host->in16(0x0CF8), 0xFFFF);
    // Ends at dfff, directly below the window; e100 further down is the first port above it.
    EXPECT_EQ(host->in32(0xDFFC), 0xFFFFFFFFu);
    EXPECT_EQ(host->in32(0xE0FE), 0xFFFFFFFFu) << "runs past the window";
    EXPECT_EQ(host->in16(0xE100), 0xFFFF);
    // Its first byte is inside and its second at e100 is not. The whole access is dropped, so
    // offset ff keeps its value too.
    host->out16(0xE0FF, 0x1234);
    host->out8(0x0080, 0x00);
    EXPECT_EQ(sysfs.resource(adapter, 2), before);
    // Seven refused accesses give one line, which names the first port tried.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(said(lines, {"port 0080", "outside the I/O windows"})) << lines[0];
}

TEST(PortsDriverBound, WindowOfABoundFunctionIsNotTouched) {
    FakeSysfs sysfs;
    FakeFunction bound{.driver = "talvonet"};
    sysfs.add(bound);
    auto before = sysfs.resource(bound, 2);
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    std::string why;
    // Claiming a bound function succeeds; the refusal comes only with the port accesses.
    ASSERT_TRUE(host->claim_device(word_of(bound), why));
    // The port is inside the window, so the all-ones value comes from the driver check and not
    // from the range check.
    EXPECT_EQ(host->in8(0xE004), 0xFF);
    host->out8(0xE004, 0x01);
    host->out32(0xE010, 0);
    EXPECT_EQ(sysfs.resource(bound, 2), before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(said(lines, {"talvonet", "unbind"}));
}

}  // namespace
}  // namespace linuxtest
