// Block placement over free gaps; see placement.h.
#include "line/store/placement.h"

namespace talvoline {

std::optional<Mac> place_in_gap(Mac lo, Mac hi, int count) {
    if (count < 1 || lo > hi) return std::nullopt;
    Mac first = lo;
    if (!block_fits_counter(first, count)) first = (first | kMacCounterMask) + 1;
    if (first > hi || hi - first < static_cast<Mac>(count - 1)) return std::nullopt;
    return first;
}

std::optional<PlacedBlock> BlockPlacer::take(int count) {
    for (size_t g = 0; g < gaps_.size(); ++g) {
        const FreeGap gap = gaps_[g];
        const auto first = place_in_gap(gap.first, gap.last, count);
        if (!first) continue;
        // What the block leaves of the gap: the addresses skipped before it
        // (the counter's boundary) and those behind it.
        gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(g));
        const Mac end = *first + static_cast<Mac>(count - 1);
        if (end < gap.last)
            gaps_.insert(gaps_.begin() + static_cast<std::ptrdiff_t>(g),
                         {gap.range_id, end + 1, gap.last});
        if (*first > gap.first)
            gaps_.insert(gaps_.begin() + static_cast<std::ptrdiff_t>(g),
                         {gap.range_id, gap.first, *first - 1});
        return PlacedBlock{gap.range_id, *first, count};
    }
    return std::nullopt;
}

}  // namespace talvoline
