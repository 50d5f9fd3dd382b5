// Image layout: VPD keyword search, area search and the verification extract.
//
// Rules kept here:
// - The stretch behind the RV checksum runs from RV + 4 (the first reserved
//   byte) to offset 127 inclusive, the end of the VPD area. The same rule holds
//   for both images of a comparison; the stretch never holds the checksum or
//   the serial-number tail, and it stays inside the image.
// - find_vpd_key finds a keyword record by its name: a matching record is
//   returned whatever its length byte says; only a step over a record that
//   does not match, past offset 128, is a "VPD length error". Its callers
//   check the bytes they touch instead: the SN tail must end at or before
//   offset 128, and RV must have a checksum byte (length byte not 0) below
//   offset 128. An RV record whose reserved bytes run past 128 is used.
// - An image whose RV has no checksum byte in the VPD area, whose SN record
//   runs past it, or whose SN record lies behind its RV record, is not
//   verifiable rather than copied with a wrong or negative length.
// - The extract never grows past kVerifyExtractMax bytes (the worst case of a
//   2048-byte image, both areas walked from 256 to the end plus the VPD part,
//   is about 3.7 KB); an append that would pass it refuses the image. Lengths
//   outside kImageSizeMin..kImageSizeMax are refused as well.
// - No routine reads outside the image: find_vpd_key reads at most offset 129,
//   a header is compared only where its 8 bytes lie inside the image, and a
//   record walk takes only records whose 8 bytes lie inside the image.
#include "image/layout.h"

#include <cstring>

namespace tv::image {

const uint8_t ConfigAreaIdStr[kAreaHeaderSize] = {0x55, 0x0F, 0x3C, 0x01, 'C', 'O', 'N', 'F'};
const uint8_t PigAreaIdStr[kAreaHeaderSize] = {0x55, 0x0F, 0x3C, 0x01, 'P', '&', 'G', ' '};

namespace {

constexpr int kSectionStep = 256;
constexpr int kVpdProbeBytes = 8;  // has_vpd looks at this many leading bytes

int le16(const uint8_t* p) {
    return p[0] | p[1] << 8;
}

// Searches the VPD-R item whose tag stands at *p; leaves *p behind the part
// searched.
KeySearch search_vpd_r(const uint8_t* image, int* p, const char* keyword) {
    const int tag = *p;
    int left = le16(image + *p + 1);
    *p += kLargeHeader;
    if (*p + left > kVpdAreaEnd) return {-1, kVpdLengthError, tag};
    // *p + left stays constant below, so *p < 128 while records are left.
    while (left > 0) {
        if (image[*p] == static_cast<uint8_t>(keyword[0]) &&
            image[*p + 1] == static_cast<uint8_t>(keyword[1]))
            return {*p, {}};
        const int record = *p;
        const int step = kKeywordHeader + image[*p + 2];
        *p += step;
        left -= step;
        if (*p > kVpdAreaEnd) return {-1, kVpdLengthError, record};
    }
    return {};
}

// The extract under construction and its bound.
struct Builder {
    uint8_t* destination;
    int32_t* count;
};

bool append(Builder& x, const uint8_t* from, int32_t n) {
    if (n < 0 || *x.count + n > kVerifyExtractMax) return false;
    std::memcpy(x.destination + *x.count, from, static_cast<size_t>(n));
    *x.count += n;
    return true;
}

// The VPD up to the serial-number tail, from behind the SN record up to RV's
// length byte, and the stretch from RV + 4 to the end of the VPD area.
Extract append_vpd(const uint8_t* image, Builder& x) {
    int32_t q = 0;
    const KeySearch sn = find_vpd_key(image, "SN");
    if (sn.fault) return {false, sn.fault};
    if (sn.offset >= 0) {
        if (image[sn.offset + 2] != kSnDataLength || !sn_tail_in_area(sn.offset)) return {};
        if (!append(x, image, sn.offset + kSnTailStart)) return {};
        q = sn.offset + 3 + kSnDataLength;
    }
    const KeySearch rv = find_vpd_key(image, "RV");
    if (rv.fault) return {false, rv.fault};
    if (rv.offset < 0 || rv.offset < q || !rv_checksum_in_area(image, rv.offset)) return {};
    const bool ok = append(x, image + q, rv.offset + 3 - q) &&
                    append(x, image + rv.offset + 4, kVpdAreaEnd - (rv.offset + 4));
    return {ok, {}};
}

// The records of the area headed by `header` (or starting at `fallback`),
// without the MAC records.
bool append_area(const uint8_t* image, int32_t length, const uint8_t* header, int32_t fallback,
                 Builder& x) {
    int32_t start = fallback;
    FindRomSection(image, length, header, &start);
    for (int32_t off = start; off + kRecordSize <= length && image[off] == kRecordMarker;
         off += kRecordSize) {
        if (find_mac_record(record_address(image + off))) continue;
        if (!append(x, image + off, kRecordSize)) return false;
    }
    return true;
}

}  // namespace

const MacRecord* find_mac_record(uint16_t address) {
    for (const MacRecord& r : kMacRecords)
        if (r.address == address) return &r;
    return nullptr;
}

uint8_t vpd_checksum(const uint8_t* image, int end) {
    unsigned sum = 0;
    for (int i = 0; i < end; ++i) sum += image[i];
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

bool has_vpd(const uint8_t* image) {
    for (int i = 0; i < kVpdProbeBytes; ++i)
        if (image[i] != 0x00 && image[i] != 0xFF) return true;
    return false;
}

int FindRomSection(const uint8_t* image, int32_t length, const uint8_t* header, int32_t* offset) {
    for (int32_t off = 0; off + kAreaHeaderSize <= length; off += kSectionStep) {
        if (std::memcmp(image + off, header, kAreaHeaderSize) == 0) {
            *offset = off;
            return 0;
        }
    }
    return 1;
}

KeySearch find_vpd_key(const uint8_t* image, const char* keyword) {
    int p = 0;
    while (p < kVpdAreaEnd) {
        switch (image[p]) {
            case kTagIdString:
                p += kLargeHeader + le16(image + p + 1);
                break;
            case kTagEnd:
                p += 1;
                break;
            case kTagVpdR: {
                const KeySearch found = search_vpd_r(image, &p, keyword);
                if (found.fault || found.offset >= 0) return found;
                break;
            }
            default:
                return {-1, kUnknownVpdCode, p};
        }
    }
    return {};
}

Extract setup_verification_extract(const uint8_t* image, int32_t length, uint8_t* destination,
                                   int32_t* count) {
    *count = 0;
    if (length < kImageSizeMin || length > kImageSizeMax) return {};
    Builder x{destination, count};
    if (has_vpd(image)) {
        const Extract vpd = append_vpd(image, x);
        if (!vpd.verifiable) return vpd;
    }
    if (!append_area(image, length, ConfigAreaIdStr, kConfigAreaDefault, x)) return {};
    if (length > kPigAreaDefault && !append_area(image, length, PigAreaIdStr, kPigAreaDefault, x))
        return {};
    return {true, {}};
}

}  // namespace tv::image
