// MAC addresses of the pool: 48-bit numbers, byte 0 most significant, and the
// rule by which the tool derives a board's further addresses from the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvoline {

using Mac = std::uint64_t;  // the six bytes as one number, byte 0 in bits 40..47

inline constexpr Mac kMacMax = 0xFFFFFFFFFFFFULL;
// The tool increments only bytes 3 to 5 of an address (a 24-bit counter); a
// carry never reaches byte 2, so a board's addresses never cross this boundary.
inline constexpr Mac kMacCounterMask = 0xFFFFFFULL;
inline constexpr int kMulticastBit = 0x01;  // bit 0 of byte 0

// Reads "025f3c000000" or "02:5f:3c:00:00:00" (either case). Anything else,
// including stray blanks, gives nullopt.
std::optional<Mac> parse_mac(std::string_view text);

// "02:5f:3c:00:00:00": the form the line prints and stores.
std::string format_mac(Mac mac);

// "025f3c000000": the form `-M` takes.
std::string mac_argument(Mac mac);

inline bool is_multicast(Mac mac) {
    return ((mac >> 40) & kMulticastBit) != 0;
}

// True when the tool, given `first` with -M, derives `count` addresses
// first, first+1, ... without failing: the block stays inside the 24-bit
// counter of bytes 3 to 5.
inline bool block_fits_counter(Mac first, int count) {
    return count >= 1 && (first & kMacCounterMask) + static_cast<Mac>(count - 1) <= kMacCounterMask;
}

// Number of addresses `-M` gives a board with `ports` MAC ports: the tool sets
// three address sets on a two-port board and one on a one-port board.
inline int block_size_for_ports(int ports) {
    return ports > 1 ? 3 : 1;
}

}  // namespace talvoline
