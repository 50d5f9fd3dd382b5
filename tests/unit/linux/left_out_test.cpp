// Verbose searches (the tool's -v through set_verbose) list the functions
// with the searched IDs that the tool will leave out, with address, driver
// and reason; quiet ones do not.
#include <gtest/gtest.h>

#include "tests/support/fake_sysfs.h"

namespace linuxtest {
namespace {

struct LeftOut {
    const char* what;
    FakeFunction f;
    const char* line;  // empty: not left out
};

void PrintTo(const LeftOut& c, std::ostream* os) {
    *os << c.what;
}

class LeftOutFunctions : public testing::TestWithParam<LeftOut> {};

TEST_P(LeftOutFunctions, VerboseSearchSaysWhyAndQuietOneDoesNot) {
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        FakeSysfs sysfs;
        sysfs.add({.bus = 0x20, .device_id = 0x7A99});  // keeps the host usable
        sysfs.add(GetParam().f);
        std::vector<std::string> lines;
        auto host = make_host(sysfs, lines);
        host->set_verbose(verbose);
        uint16_t word = 0;
        for (int again = 0; again < 2; ++again) host->pci_find_device(0x7A20, 0x1F5A, 0, word);
        std::string expected = GetParam().line;
        int listed = 0;
        for (const auto& line : lines) listed += line.find("left out") != std::string::npos;
        if (!verbose || expected.empty()) {
            EXPECT_EQ(listed, 0);
            continue;
        }
        EXPECT_EQ(listed, 1) << "once per pair of IDs";
        EXPECT_TRUE(said(lines, {expected})) << (lines.empty() ? "" : lines[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LeftOutFunctions,
    testing::Values(
        LeftOut{"Usable", {}, ""},
        LeftOut{"DriverBound",
                {.driver = "talvonet"},
                "left out 0000:01:00.0 (1f5a:7a20, driver talvonet): in use by its kernel driver"},
        LeftOut{"OtherDomain",
                {.domain = 0x10000},
                "left out 10000:01:00.0 (1f5a:7a20, no driver): in PCI domain 10000, which the "
                "tool cannot address"},
        LeftOut{"ConfigUnreadable",
                {.config_size = 0},
                "left out 0000:01:00.0 (1f5a:7a20, no driver): its configuration space cannot be "
                "read"},
        LeftOut{"Asleep",
                {.power = "D3cold"},
                "left out 0000:01:00.0 (1f5a:7a20, no driver): in power state D3cold, not D0"},
        LeftOut{"BarUnset",
                {.bars = {{0, 0xFE000000, 0x4000, false, true}}},
                "the kernel left its memory BAR 0 unset or disabled"},
        LeftOut{"NoMemoryBar",
                {.bars = {{2, 0xE000, 0x100, true}}},
                "the kernel assigned it no memory BAR"},
        // Mapped by BAR index, a wide BAR at a multiple of 4 GiB is usable.
        LeftOut{"AboveFourGiBWithZeroLowHalf", {.bars = {{0, 0x300000000ull, 0x4000, false}}}, ""},
        LeftOut{"OnlyAnotherBarAboveFourGiB",
                {.bars = {{0, 0xFE000000, 0x4000, false}, {2, 0x300000000ull, 0x4000, false}}},
                ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(LeftOutDomain, QuietSearchNamesAFiveDigitDomainWhole) {
    FakeSysfs sysfs;
    sysfs.add({.bus = 3});
    sysfs.add({.domain = 0x10000, .device_id = 0x7A30});
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    uint16_t word = 0;
    EXPECT_FALSE(host->pci_find_device(0x7A30, 0x1F5A, 0, word).ok());
    EXPECT_TRUE(said(lines, {"10000:01:00.0 (1f5a:7a30) is in PCI domain 10000,"}));
}

// A function whose configuration space is denied is named with the reason by
// a quiet search too, once however often the IDs are searched.
TEST(LeftOutConfig, QuietSearchSaysWhyADeniedConfigIsLeftOut) {
    FakeSysfs sysfs;
    sysfs.add({.bus = 3, .device_id = 0x7A99});  // keeps the host usable
    sysfs.add({.config_size = 0});
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    uint16_t word = 0;
    for (int again = 0; again < 2; ++again)
        EXPECT_FALSE(host->pci_find_device(0x7A20, 0x1F5A, 0, word).ok());
    EXPECT_TRUE(said(lines, {"0000:01:00.0 (1f5a:7a20): its configuration space cannot be read, "
                             "so the tool leaves it out"}));
    int count = 0;
    for (const auto& line : lines)
        count += line.find("configuration space cannot") != std::string::npos;
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace linuxtest
