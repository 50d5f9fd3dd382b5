// The sysfs resource table: parsing and the containment test that decides
// what may be mapped or reached.
#include <gtest/gtest.h>

#include "platform/linux/resource_table.h"

namespace linux_host {
namespace {

TEST(ResourceTable, ParsesKernelLinesAndKeepsBarPositions) {
    // The kernel lists one line per region, so an entry's position is its BAR number. The all-zero
    // second line must therefore keep its slot, or the port range of BAR 2 would answer as BAR 1.
    // Four lines in, one of them unreadable, still give six entries.
    auto table = parse_resource_table(
        "0x00000000fe000000 0x00000000fe003fff 0x0000000000040200\n"
        "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
        "0x000000000000e000 0x000000000000e0ff 0x0000000000040101\n"
        "garbage\n");
    ASSERT_EQ(table.size(), 6u);
    EXPECT_TRUE(table[0].is_mem());
    // The end address in a line is inclusive: fe003fff - fe000000 + 1 = 4000h.
    EXPECT_EQ(table[0].size(), 0x4000u);
    EXPECT_FALSE(table[1].is_mem() || table[1].is_io());
    EXPECT_TRUE(table[2].is_io());
    EXPECT_EQ(table[2].start, 0xE000u);
    EXPECT_EQ(table[3].flags, 0u);
}

TEST(ResourceTable, UnassignedRegionsAreNeverUsed) {
    // Kernel view of a BAR it could not place: type flags, start 0.
    auto table = parse_resource_table("0x0 0xff 0x101\n0x0 0x3fff 0x200\n");
    EXPECT_FALSE(table[0].is_io());
    EXPECT_FALSE(table[1].is_mem());
}

TEST(ResourceTable, ContainsWholeRangesOnly) {
    Resource r{0xE000, 0xE0FF, 0x101};
    struct Case {
        uint64_t first, length;
        bool inside;
    } cases[] = {
        {0xE000, 1, true},      {0xE0FF, 1, true},      {0xE0FC, 4, true},  {0xE0FE, 4, false},
        {0xDFFF, 2, false},     {0xE100, 1, false},     {0xE000, 0, false}, {0xE000, 0x100, true},
        {0xE000, 0x101, false}, {0xE001, ~0ull, false},
    };
    // The pair e001 and 2^64-1 is there for overflow: first + length wraps to e000, which a plain
    // comparison with the region's end would accept.
    for (const auto& c : cases) EXPECT_EQ(r.contains(c.first, c.length), c.inside) << c.first;
    // This region ends at the last 64-bit address, so start + 1000h wraps to 0 although the range
    // fits exactly.
    Resource top{0xFFFFFFFFFFFFF000ull, ~0ull, 0x200};
    EXPECT_TRUE(top.contains(0xFFFFFFFFFFFFF000ull, 0x1000));
    EXPECT_FALSE(top.contains(0xFFFFFFFFFFFFF000ull, 0x1001));
}

}  // namespace
}  // namespace linux_host
