// Block placement on free gaps, without a database: the lowest block that
// fits, what a block leaves of its gap, the tool's 24-bit counter, ranges
// that touch, and a pool that runs out.
#include "line/store/placement.h"

#include <gtest/gtest.h>

namespace talvoline {
namespace {

// Drives BlockPlacer through a table of gap lists and ordered requests, then calls place_in_gap
// directly with edge inputs. Each table row gets a fresh placer: its gaps go in first, then blocks
// are taken one by one, so an expected address depends on the takes before it. The gaps left over
// are checked once the row's last take is done.
constexpr Mac kBase = 0x025f3c000000ULL;

struct Want {
    int count;
    std::optional<Mac> first;  // nullopt: no block
    // Compared only when a block is expected, so rows with nullopt can leave it at 0.
    std::int64_t range = 0;
};

struct PlaceCase {
    const char* name;
    std::vector<FreeGap> gaps;
    std::vector<Want> blocks;  // taken in order
};

TEST(BlockPlacer, TakesTheLowestFittingBlockInOrder) {
    // The low 24 bits of kBase are zero, so this is 0x025f3cffffff, and top + 1 is 0x025f3d000000,
    // where the counter starts again from zero.
    const Mac top = kBase | kMacCounterMask;  // the counter's last value
    const PlaceCase cases[] = {
        {"a block fills a gap's start; the rest follows it",
         {{1, kBase, kBase + 9}},
         {{3, kBase, 1}, {1, kBase + 3, 1}, {3, kBase + 4, 1}}},
        {"a gap too small is passed over, and filled by a smaller block later",
         {{1, kBase, kBase + 1}, {1, kBase + 5, kBase + 9}},
         {{3, kBase + 5, 1}, {1, kBase, 1}, {1, kBase + 1, 1}, {1, kBase + 8, 1}}},
        {"a block never crosses the end of its range into the next one",
         {{1, kBase, kBase + 1}, {2, kBase + 2, kBase + 4}},
         {{3, kBase + 2, 2}, {3, std::nullopt}, {1, kBase, 1}}},
        {"a block never crosses the counter; the addresses skipped stay free",
         {{1, top - 1, top + 5}},
         {{3, top + 1, 1},
          {1, top - 1, 1},
          {1, top, 1},
          {1, top + 4, 1},
          {1, top + 5, 1},
          {1, std::nullopt}}},
        {"exhausted: nothing fits, and nothing is taken",
         {{1, kBase, kBase + 1}},
         {{3, std::nullopt}, {2, kBase, 1}, {1, std::nullopt}}},
        {"a gap ending on the pool's last address",
         {{1, kMacMax - 2, kMacMax}},
         {{3, kMacMax - 2, 1}, {1, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockPlacer placer;
        for (const FreeGap& g : c.gaps) placer.add(g);
        for (size_t k = 0; k < c.blocks.size(); ++k) {
            SCOPED_TRACE("block " + std::to_string(k));
            const Want& w = c.blocks[k];
            auto got = placer.take(w.count);
            // Must stop the test on a mismatch, because the checks below dereference both
            // optionals.
            ASSERT_EQ(got.has_value(), w.first.has_value());
            if (!got) continue;
            EXPECT_EQ(got->first, *w.first) << format_mac(got->first);
            EXPECT_EQ(got->count, w.count);
            EXPECT_EQ(got->range_id, w.range);
            EXPECT_TRUE(block_fits_counter(got->first, got->count));
        }
        // What is left stays ascending and disjoint.
        const auto& left = placer.gaps();
        for (size_t g = 0; g < left.size(); ++g) {
            EXPECT_LE(left[g].first, left[g].last);
            if (g > 0) {
                // Strictly less, but touching is allowed: gaps of different ranges may be
                // neighbours, such as one ending at kBase + 1 and the next starting at kBase + 2.
                EXPECT_LT(left[g - 1].last, left[g].first);
            }
        }
    }
}

TEST(BlockPlacer, GapsAddedLaterAreUsedOnlyWhenTheEarlierOnesCannot) {
    BlockPlacer placer;
    placer.add({1, kBase, kBase + 1});
    EXPECT_FALSE(placer.take(3));
    placer.add({2, kBase + 0x100, kBase + 0x1FF});
    auto block = placer.take(3);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->first, kBase + 0x100);
    EXPECT_EQ(block->range_id, 2);
    // The refused take of three left the first gap whole, so a single address comes from kBase and
    // not from kBase + 0x103.
    block = placer.take(1);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->first, kBase);
}

TEST(PlaceInGap, RefusesEmptyAndReversedGapsAndBadCounts) {
    EXPECT_FALSE(place_in_gap(kBase + 1, kBase, 1));
    EXPECT_FALSE(place_in_gap(kBase, kBase + 5, 0));
    // Both bounds are inclusive, so equal ones still hold one address.
    EXPECT_EQ(place_in_gap(kBase, kBase, 1), kBase);
    EXPECT_FALSE(place_in_gap(kBase, kBase + 1, 3));
}

}  // namespace
}  // namespace talvoline
