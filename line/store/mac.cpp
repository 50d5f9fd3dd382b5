// Parsing and printing of pool addresses.
#include "line/store/mac.h"

#include <cstdio>

namespace talvoline {
namespace {

constexpr int kMacBytes = 6;
constexpr int kPlainDigits = 12;
// The 12 digits and the 5 colons between 6 bytes.
constexpr int kColonLength = 17;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The length alone picks the form, 12 digits or 17 characters with colons, so the indexing below
// cannot run past the end. Other lengths, separators or mixed forms give nullopt.
std::optional<Mac> parse_mac(std::string_view text) {
    bool colons = text.size() == kColonLength;
    if (!colons && text.size() != kPlainDigits) return std::nullopt;
    Mac mac = 0;
    size_t pos = 0;
    for (int byte = 0; byte < kMacBytes; ++byte) {
        if (colons && byte > 0) {
            if (text[pos] != ':') return std::nullopt;
            ++pos;
        }
        int high = hex_value(text[pos]);
        int low = hex_value(text[pos + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Shifts in one byte at a time, the highest first: "0000000001ff" ends as 1 * 256 + 255 =
        // 511.
        mac = (mac << 8) | static_cast<Mac>(high << 4 | low);
        pos += 2;
    }
    return mac;
}

// Lowercase with colons, a form parse_mac() reads back.
std::string format_mac(Mac mac) {
    char buf[kColonLength + 1];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>(mac >> 40 & 0xFF), static_cast<unsigned>(mac >> 32 & 0xFF),
                  static_cast<unsigned>(mac >> 24 & 0xFF), static_cast<unsigned>(mac >> 16 & 0xFF),
                  static_cast<unsigned>(mac >> 8 & 0xFF), static_cast<unsigned>(mac & 0xFF));
    return buf;
}

std::string mac_argument(Mac mac) {
    char buf[kPlainDigits + 1];
    // Masked first, as snprintf would cut the lowest digits off a value longer than 12. Leading
    // zeros are kept: 511 gives "0000000001ff".
    std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(mac & kMacMax));
    return buf;
}

}  // namespace talvoline
