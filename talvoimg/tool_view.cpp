// The tool's reading of an image: the keyword scan over the first 128 bytes
// (stepping over identifier strings and end tags, refusing every other tag),
// the verification extract and the MAC record slots, by the tool's rules.
#include "talvoimg/tool_view.h"

#include <algorithm>

#include "talvoimg/layout.h"

namespace tv::talvoimg {
namespace {

constexpr int kVpdError = 67;
constexpr long kExtractMax = 2 * kEepromMax;
constexpr uint16_t kMacAddresses[] = {0x0100, 0x0104, 0x0108, 0x010C, 0x0110,
                                      0x0114, 0x0F24, 0x0F28, 0x0FA4, 0x0FA8};

bool is_mac_address(uint16_t address) {
    return std::find(std::begin(kMacAddresses), std::end(kMacAddresses), address) !=
           std::end(kMacAddresses);
}

KeySearch refused(const char* text, long at) {
    KeySearch r;
    r.code = kVpdError;
    r.error = text;
    r.error_offset = at;
    return r;
}

bool append(Bytes& x, const Bytes& buffer, long from, long n) {
    if (n < 0 || static_cast<long>(x.size()) + n > kExtractMax) return false;
    x.insert(x.end(), buffer.begin() + from, buffer.begin() + from + n);
    return true;
}

bool append_area(const Bytes& buffer, long length, const uint8_t (&header)[8], long fallback,
                 Bytes& x) {
    long start = fallback;
    for (long off = 0; off + 8 <= length; off += kSectionStep)
        if (std::equal(header, header + 8, buffer.begin() + off)) {
            start = off;
            break;
        }
    for (long off = start; off + kRecordSize <= length && buffer[off] == kRecordMarker;
         off += kRecordSize) {
        if (is_mac_address(le16(&buffer[off + 2]))) continue;
        if (!append(x, buffer, off, kRecordSize)) return false;
    }
    return true;
}

}  // namespace

Bytes tool_buffer(const Bytes& image) {
    Bytes buffer = image;
    if (buffer.size() < static_cast<size_t>(kEepromMax)) buffer.resize(kEepromMax, 0);
    return buffer;
}

bool has_vpd(const Bytes& buffer) {
    return std::any_of(buffer.begin(), buffer.begin() + kVpdPresenceBytes,
                       [](uint8_t b) { return b != 0x00 && b != 0xFF; });
}

KeySearch find_vpd_key(const Bytes& buffer, const char* keyword) {
    long p = 0;
    while (p < kVpdAreaEnd) {
        const long tag_at = p;
        switch (buffer[p]) {
            case kTagIdString:
                p += kLargeHeader + le16(&buffer[p + 1]);
                break;
            case kTagEnd:
                p += 1;
                break;
            case kTagVpdR: {
                long left = le16(&buffer[p + 1]);
                p += kLargeHeader;
                if (p + left > kVpdAreaEnd) return refused("VPD length error", tag_at);
                while (left > 0) {
                    const long step = kKeywordHeader + buffer[p + 2];
                    if (p + step > kVpdAreaEnd) return refused("VPD length error", p);
                    if (buffer[p] == static_cast<uint8_t>(keyword[0]) &&
                        buffer[p + 1] == static_cast<uint8_t>(keyword[1])) {
                        KeySearch found;
                        found.offset = p;
                        return found;
                    }
                    p += step;
                    left -= step;
                }
                break;
            }
            default:
                return refused("Unknown VPD code", p);
        }
    }
    return {};
}

bool verification_extract(const Bytes& buffer, long length, Bytes& x) {
    x.clear();
    if (length < kEepromSizes[0] || length > kEepromMax) return false;
    if (has_vpd(buffer)) {
        long q = 0;
        const KeySearch sn = find_vpd_key(buffer, "SN");
        if (sn.code != 0) return false;
        if (sn.offset >= 0) {
            if (buffer[sn.offset + 2] != kSnLength) return false;
            if (!append(x, buffer, 0, sn.offset + kSnTailStart)) return false;
            q = sn.offset + kKeywordHeader + kSnLength;
        }
        const KeySearch rv = find_vpd_key(buffer, "RV");
        if (rv.code != 0 || rv.offset < 0 || rv.offset < q || buffer[rv.offset + 2] == 0)
            return false;
        if (!append(x, buffer, q, rv.offset + 3 - q) ||
            !append(x, buffer, rv.offset + 4, kVpdAreaEnd - (rv.offset + 4)))
            return false;
    }
    if (!append_area(buffer, length, kConfHeader, kConfDefault, x)) return false;
    if (length > kPigDefault && !append_area(buffer, length, kPigHeader, kPigDefault, x))
        return false;
    return true;
}

std::vector<long> mac_record_slots(const Bytes& buffer, long length) {
    std::vector<long> slots;
    const long end = std::min<long>(length, static_cast<long>(buffer.size()) - kRecordSize + 1);
    for (long off = 0; off < end; off += kRecordSize)
        if (buffer[off] == kRecordMarker && is_mac_address(le16(&buffer[off + 2])))
            slots.push_back(off);
    return slots;
}

}  // namespace tv::talvoimg
