// Decoding of an EEPROM image: the VPD resource list as the PCI VPD format
// lays it out (not only the part the tool reads), the configuration areas,
// the loader's result and the stretches left over.
//
// Decisions:
// - The VPD list is decoded from offset 0 up to its end tag, through the
//   whole image; an item that runs past the image's end is decoded up to the
//   end and named as a problem. The scan stops at the first unknown tag.
// - The VPD is decoded only when the presence test holds (one of the first 8
//   bytes neither 0x00 nor 0xFF), as the tool decides.
// - An area whose header is missing is still walked from its default offset,
//   as the verification does; the loader skips it (it loads an area only
//   where its header stands). The second area counts only in images above
//   512 bytes. A missing "CONF" header is a problem, a missing "P&G " one is
//   not (an image may do with one area).
// - The loader's result applies the records behind each loaded area's header
//   in order, byte by byte; a MAC address or ID shows only when every byte
//   of it was written. Both places of the configuration-space mirror are
//   reported, since the image does not say which chip it is for.
#include "talvoimg/decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "mtlib/chips.h"
#include "talvoimg/layout.h"

namespace tv::talvoimg {

std::string hex(long value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*lx", digits, value);
    return text;
}

std::string hex_bytes(const Bytes& bytes) {
    std::string text;
    char b[4];
    for (uint8_t c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        text += b;
    }
    return text;
}

namespace {

const char* item_kind(uint8_t tag) {
    switch (tag) {
        case kTagIdString:
            return "id-string";
        case kTagVpdR:
            return "vpd-r";
        case kTagVpdW:
            return "vpd-w";
        default:
            return nullptr;
    }
}

// Keyword records of a VPD-R or VPD-W item whose data is [begin, end).
void decode_keywords(const Bytes& img, VpdItem& item, long begin, long end, VpdInfo& vpd) {
    const std::string where = item.kind == "vpd-r" ? "VPD-R" : "VPD-W";
    for (long q = begin; q < end;) {
        if (q + kKeywordHeader > end) {
            vpd.problems.push_back({q, "keyword record cut off by the end of " + where});
            return;
        }
        VpdKeyword k{q, std::string(reinterpret_cast<const char*>(&img[q]), 2), {}};
        const long length = img[q + 2];
        const long data_end = std::min(q + kKeywordHeader + length, end);
        k.data.assign(img.begin() + q + kKeywordHeader, img.begin() + data_end);
        item.keywords.push_back(k);
        if (q + kKeywordHeader + length > end) {
            vpd.problems.push_back({q, "keyword " + printable(k.name) + " has " +
                                           std::to_string(length) +
                                           " bytes, running past the end of " + where});
            return;
        }
        q += kKeywordHeader + length;
    }
}

void checksum_of(const Bytes& img, VpdInfo& vpd) {
    for (const VpdItem& item : vpd.items) {
        if (item.kind != "vpd-r") continue;
        for (const VpdKeyword& k : item.keywords) {
            if (k.name != "RV") continue;
            if (k.data.empty()) {
                vpd.problems.push_back({k.offset, "RV has no checksum byte"});
                return;
            }
            const long at = k.offset + kKeywordHeader;
            vpd.checksum =
                VpdChecksum{at, img[at], image::vpd_checksum(img.data(), static_cast<int>(at))};
            if (!vpd.checksum->ok())
                vpd.problems.push_back({at, "RV checksum " + hex(img[at], 2) + " is wrong, " +
                                                hex(vpd.checksum->computed, 2) +
                                                " makes the VPD add up to 0"});
            return;
        }
        vpd.problems.push_back({item.offset, "VPD-R has no RV keyword"});
        return;
    }
    vpd.problems.push_back({0, "no VPD-R item"});
}

VpdInfo decode_vpd(const Bytes& img) {
    VpdInfo vpd;
    const long size = static_cast<long>(img.size());
    for (long i = 0; i < std::min(size, kVpdPresenceBytes); ++i)
        if (img[i] != 0x00 && img[i] != 0xFF) vpd.present = true;
    if (!vpd.present) return vpd;
    long p = 0;
    bool ended = false;
    while (p < size && !ended) {
        const uint8_t tag = img[p];
        if (tag == kTagEnd) {
            vpd.items.push_back({p, tag, "end", 0, {}, {}});
            p += 1;
            ended = true;
            break;
        }
        const char* kind = (tag & kTagLarge) ? item_kind(tag) : nullptr;
        if (kind == nullptr) {
            vpd.problems.push_back({p, "unknown VPD tag " + hex(tag, 2)});
            break;
        }
        if (p + kLargeHeader > size) {
            vpd.problems.push_back(
                {p, std::string(kind) + " header cut off by the end of the image"});
            p = size;
            break;
        }
        VpdItem item{p, tag, kind, le16(&img[p + 1]), {}, {}};
        const long begin = p + kLargeHeader;
        const long end = std::min(begin + item.length, size);
        if (begin + item.length > size)
            vpd.problems.push_back({p, std::string(kind) + " length " +
                                           std::to_string(item.length) +
                                           " runs past the end of the image"});
        if (tag == kTagIdString)
            item.text.assign(reinterpret_cast<const char*>(img.data() + begin), end - begin);
        else
            decode_keywords(img, item, begin, end, vpd);
        vpd.items.push_back(item);
        p = end;
    }
    vpd.end = p;
    if (!ended && (vpd.problems.empty() || p >= size)) vpd.problems.push_back({p, "no end tag"});
    checksum_of(img, vpd);
    return vpd;
}

// The first 256-byte boundary holding the 8 header bytes, or -1.
long find_header(const Bytes& img, const uint8_t (&header)[8]) {
    for (long off = 0; off + 8 <= static_cast<long>(img.size()); off += kSectionStep)
        if (std::memcmp(&img[off], header, 8) == 0) return off;
    return -1;
}

ConfigArea decode_area(const Bytes& img, const uint8_t (&header)[8], long fallback,
                       std::vector<Problem>& problems) {
    ConfigArea area;
    area.id.assign(reinterpret_cast<const char*>(header + 4), 4);
    const long found = find_header(img, header);
    area.header_found = found >= 0;
    area.offset = found >= 0 ? found : fallback;
    area.loaded = area.header_found;
    if (!area.header_found && fallback == kConfDefault)
        problems.push_back({std::min<long>(fallback, static_cast<long>(img.size())),
                            "no \"" + area.id + "\" header on a 256-byte boundary"});
    const long size = static_cast<long>(img.size());
    for (long off = area.offset; off + kRecordSize <= size && img[off] == kRecordMarker;
         off += kRecordSize) {
        const uint16_t address = le16(&img[off + 2]);
        area.records.push_back(
            {off, img[off + 1], address, le32(&img[off + 4]), register_name(address)});
        if (address + 4L > kRegisterFileSize)
            problems.push_back(
                {off, "register offset " + hex(address, 4) + " lies outside the register file"});
    }
    return area;
}

void find_risks(Decoded& d, const std::map<long, uint8_t>& regs);

void apply_loader(Decoded& d) {
    std::map<long, uint8_t> regs;
    for (const ConfigArea& area : d.areas) {
        if (!area.loaded) continue;
        for (size_t i = 1; i < area.records.size(); ++i) {  // the header is not applied
            const ConfigRecord& r = area.records[i];
            for (int b = 0; b < 4; ++b)
                regs[r.address + b] = static_cast<uint8_t>(r.value >> 8 * b);
        }
    }
    auto bytes = [&](long at, int n, uint8_t* out) {
        for (int i = 0; i < n; ++i) {
            auto it = regs.find(at + i);
            if (it == regs.end()) return false;
            out[i] = it->second;
        }
        return true;
    };
    for (int i = 0; i < 3; ++i) {
        LoadedMac mac{i + 1, std::nullopt};
        std::array<uint8_t, 6> a{};
        if (bytes(kMacRegisters[i], 6, a.data())) mac.address = a;
        d.macs.push_back(mac);
    }
    for (uint16_t mirror : {kMirrorHigh, kMirrorLow}) {
        LoadedIds ids{mirror, std::nullopt, std::nullopt};
        uint8_t w[2];
        if (bytes(mirror + kCfgSubsystemVendor, 2, w)) ids.subsystem_vendor_id = le16(w);
        if (bytes(mirror + kCfgSubsystem, 2, w)) ids.subsystem_id = le16(w);
        d.ids.push_back(ids);
    }
    find_risks(d, regs);
}

// The loader's records for the registers of `kRisky` in either mirror, and
// for the reset register.
struct RiskyRange {
    uint16_t from;  // offset in the configuration space
    uint16_t length;
    const char* kind;
};
constexpr RiskyRange kRisky[] = {
    {kCfgVendorId, 4, "ids"},          {kCfgCommand, 2, "command"},
    {kCfgBars, kCfgBarsLength, "bar"}, {kCfgVpdAddress, kCfgVpdLength, "skipped"},
    {kCfgLoaderControl, 2, "skipped"},
};

bool touches(long at, long width, long start, long length) {
    return at < start + length && start < at + width;
}

void find_risks(Decoded& d, const std::map<long, uint8_t>& regs) {
    // The 16-bit register at `at` as the loader leaves it, -1 when not set.
    auto word = [&](long at) {
        const auto lo = regs.find(at), hi = regs.find(at + 1);
        if (lo == regs.end() || hi == regs.end()) return -1L;
        return static_cast<long>(lo->second | hi->second << 8);
    };
    auto word_text = [&](long at) {
        const long w = word(at);
        return w < 0 ? std::string("not set") : hex(w, 4);
    };
    auto known = [&](long at) {
        const long vendor = word(at), device = word(at + 2);
        return std::any_of(chips::kSupportedIds.begin(), chips::kSupportedIds.end(),
                           [&](const chips::PciId& id) {
                               return id.vendor_id == vendor && id.device_id == device;
                           });
    };
    for (const ConfigArea& area : d.areas) {
        if (!area.loaded) continue;
        for (size_t i = 1; i < area.records.size(); ++i) {
            const ConfigRecord& r = area.records[i];
            if (touches(r.address, 4, kResetRegister, 1))
                d.risks.push_back({r.offset, r.address, 0, "skipped", "the reset register", false});
            for (uint16_t mirror : {kMirrorHigh, kMirrorLow}) {
                for (const RiskyRange& k : kRisky) {
                    if (!touches(r.address, 4, mirror + k.from, k.length)) continue;
                    std::string text;
                    bool ids_known = false;
                    if (std::string(k.kind) == "ids") {
                        text = "vendor ID " + word_text(mirror + kCfgVendorId) + ", device ID " +
                               word_text(mirror + kCfgVendorId + 2);
                        ids_known = known(mirror + kCfgVendorId);
                    } else if (std::string(k.kind) == "command")
                        text = "the command register";
                    else if (std::string(k.kind) == "bar")
                        text = "a base address register";
                    else
                        text = "the VPD or loader control registers";
                    d.risks.push_back({r.offset, r.address, mirror, k.kind, text, ids_known});
                }
            }
        }
    }
}

void find_unused(const Bytes& img, Decoded& d) {
    std::vector<bool> covered(img.size(), false);
    auto cover = [&](long from, long to) {
        for (long i = std::max(0L, from); i < std::min<long>(to, d.size); ++i) covered[i] = true;
    };
    if (d.vpd.present) cover(0, d.vpd.end);
    for (const ConfigArea& area : d.areas)
        for (const ConfigRecord& r : area.records) cover(r.offset, r.offset + kRecordSize);
    for (long i = 0; i < d.size;) {
        if (covered[i]) {
            ++i;
            continue;
        }
        long j = i;
        bool all_ff = true, all_zero = true;
        for (; j < d.size && !covered[j]; ++j) {
            all_ff = all_ff && img[j] == 0xFF;
            all_zero = all_zero && img[j] == 0x00;
        }
        d.unused.push_back({i, j - i, all_ff ? "erased" : all_zero ? "zero" : "data"});
        i = j;
    }
}

}  // namespace

std::string register_name(uint16_t address) {
    static const std::map<uint16_t, const char*> names = {
        {0x0100, "MAC address 1, bytes 0-3"},
        {0x0104, "MAC address 1, bytes 4-5"},
        {0x0108, "MAC address 2, bytes 0-3"},
        {0x010C, "MAC address 2, bytes 4-5"},
        {0x0110, "MAC address 3, bytes 0-3"},
        {0x0114, "MAC address 3, bytes 4-5"},
        {0x0F24, "MAC address 1 (copy), bytes 0-3"},
        {0x0F28, "MAC address 1 (copy), bytes 4-5"},
        {0x0FA4, "MAC address 2 (copy), bytes 0-3"},
        {0x0FA8, "MAC address 2 (copy), bytes 4-5"},
        {0x013C, "area header"},
        {0x0158, "test control"},
    };
    auto it = names.find(address);
    if (it != names.end()) return it->second;
    for (uint16_t mirror : {kMirrorHigh, kMirrorLow}) {
        const std::string where = " (configuration mirror at " + hex(mirror, 4) + ")";
        if (address == mirror) return "vendor ID, device ID" + where;
        if (address == mirror + kCfgSubsystemVendor)
            return "subsystem vendor ID, subsystem ID" + where;
        if (address == mirror + kCfgSubsystem) return "subsystem ID" + where;
    }
    return "";
}

std::string keyword_text(const Bytes& data) {
    if (std::all_of(data.begin(), data.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; }))
        return printable(std::string(data.begin(), data.end()));
    std::string text;
    for (uint8_t c : data) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", c);
        if (!text.empty()) text += ' ';
        text += b;
    }
    return text;
}

std::string printable(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += ch;
            continue;
        }
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
    }
    return out;
}

std::string quoted(const std::string& text) {
    std::string out(1, '"');
    out.append(text).push_back('"');
    return out;
}

Decoded decode(const Bytes& image) {
    Decoded d;
    d.size = static_cast<long>(image.size());
    d.vpd = decode_vpd(image);
    std::vector<Problem> area_problems;
    d.areas.push_back(decode_area(image, kConfHeader, kConfDefault, area_problems));
    if (d.size >= kPigMinImage) {
        d.areas.push_back(decode_area(image, kPigHeader, kPigDefault, area_problems));
    }
    apply_loader(d);
    find_unused(image, d);
    d.problems = d.vpd.problems;
    d.problems.insert(d.problems.end(), area_problems.begin(), area_problems.end());
    std::stable_sort(d.problems.begin(), d.problems.end(),
                     [](const Problem& a, const Problem& b) { return a.offset < b.offset; });
    return d;
}

}  // namespace tv::talvoimg
