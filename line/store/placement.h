// Where a board's block goes in the pool, as pure code on the free gaps the
// store reads: the lowest free block of the size asked for, inside one range
// and inside the tool's 24-bit counter of bytes 3 to 5 (so that -M with its
// first address never needs the increment that fails).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "line/store/mac.h"

namespace talvoline {

// Free addresses first..last (inclusive) of one range of the pool.
struct FreeGap {
    std::int64_t range_id = 0;
    Mac first = 0;
    Mac last = 0;
};

// A block placed in a gap.
struct PlacedBlock {
    std::int64_t range_id = 0;
    Mac first = 0;
    int count = 0;
};

// The lowest first address in lo..hi of a block of `count` that stays inside
// the tool's counter, or nullopt.
std::optional<Mac> place_in_gap(Mac lo, Mac hi, int count);

// Shares out the free gaps of the ranges read so far, block by block. Gaps
// are added in ascending order (a range's gaps after those of the ranges
// below it); a block never spans two gaps, so never two ranges, even where
// one range ends just below the next one's start.
class BlockPlacer {
public:
    void add(const FreeGap& gap) { gaps_.push_back(gap); }
    // The lowest free block of `count` addresses, taken out of the gaps (what
    // it leaves before and behind stays free for the next blocks); nullopt
    // when no gap read so far holds one.
    std::optional<PlacedBlock> take(int count);
    const std::vector<FreeGap>& gaps() const { return gaps_; }

private:
    std::vector<FreeGap> gaps_;  // ascending, disjoint
};

}  // namespace talvoline
