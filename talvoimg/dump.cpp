// Regions and the hexadecimal dump.
#include "talvoimg/dump.h"

#include <algorithm>
#include <cstdio>

#include "talvoimg/layout.h"

namespace tv::talvoimg {
namespace {

constexpr long kLineBytes = 16;

}  // namespace

// r is assigned only on the paths that return an empty string, so after an error the caller's
// region is unchanged.
std::string named_region(const Bytes& image, const std::string& name, Region& r) {
    const long size = static_cast<long>(image.size());
    if (name == "all") {
        r = {0, size};
        return "";
    }
    if (name == "vpd") {
        // An image of 100 bytes gives {0, 100}, so the dump does not read behind its end.
        r = {0, std::min(size, kVpdAreaEnd)};
        return "";
    }
    if (name != "conf" && name != "pg") return "unknown region '" + name + "' (vpd, conf, pg, all)";
    const Decoded d = decode(image);
    // Area ids are four characters, so the blank in "P&G " counts in the comparison below.
    const std::string id = name == "conf" ? "CONF" : "P&G ";
    for (const ConfigArea& a : d.areas) {
        if (a.id != id) continue;
        if (!a.header_found) return "no \"" + id + "\" area header in the image";
        r = {a.offset, static_cast<long>(a.records.size()) * kRecordSize};
        return "";
    }
    return "no \"" + id + "\" area in an image of " + std::to_string(size) + " bytes";
}

void print_hex_dump(std::ostream& out, const Bytes& image, const Region& r) {
    // Lines start at the region's own offset, not at a multiple of 16: a region at 0x13 is
    // labelled 0x0013, 0x0023 and so on.
    for (long line = r.offset; line < r.offset + r.length; line += kLineBytes) {
        // The last line may be short: 20 bytes make one line with n = 16 and one with n = 4.
        const long n = std::min(kLineBytes, r.offset + r.length - line);
        char text[16];
        std::snprintf(text, sizeof text, "0x%04lx:", line);
        std::string hexes = text, ascii;
        for (long i = 0; i < kLineBytes; ++i) {
            if (i < n) {
                const uint8_t c = image[line + i];
                std::snprintf(text, sizeof text, " %02x", c);
                hexes += text;
                ascii += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
            } else {
                // As wide as " %02x", which keeps the ASCII column aligned on a short last line.
                hexes += "   ";
            }
        }
        out << hexes << "  |" << ascii << "|\n";
    }
}

}  // namespace tv::talvoimg
