// Image layout: the PCI VPD at the start of the EEPROM image, the
// configuration areas of 8-byte register records, and the verification
// extract that leaves out the fields that differ from board to board (MAC
// records, serial-number tail, VPD checksum).
//
// Decisions taken here:
// - The stretch behind the RV checksum runs from RV + 4 (the first reserved
//   byte) to offset 127 inclusive, the end of the VPD area the tool reads.
//   The same rule holds for both images of a comparison, the stretch never
//   holds the checksum or the serial-number tail, and it stays inside the
//   image.
// - FindVpdKey checks the length of every keyword record it reaches before
//   comparing its name, so a record it returns ends at or before offset 128;
//   a matching record that would run past 128 is a "VPD length error" like a
//   non-matching one.
// - An RV record whose length byte is 0 has no checksum byte; such an image,
//   and an image whose SN record lies behind its RV record, is not
//   verifiable (-1) rather than copied with a wrong or negative length.
// - The extract never grows past kVerifyExtractMax bytes (the worst case of
//   a 2048-byte image, both areas walked from 256 to the end plus the VPD
//   part, is about 3.7 KB); an append that would pass it refuses the image.
//   Lengths outside kImageSizeMin..kImageSizeMax are refused as well.
// - No routine reads outside the image: FindVpdKey reads at most offset 129,
//   a header is compared only where its 8 bytes lie inside the image, and a
//   record walk takes only records whose 8 bytes lie inside the image.
#include <cstring>

#include "app/mtutil.h"

namespace tv::mtutil {

const uint8_t ConfigAreaIdStr[8] = {0x55, 0x0F, 0x3C, 0x01, 'C', 'O', 'N', 'F'};
const uint8_t PigAreaIdStr[8] = {0x55, 0x0F, 0x3C, 0x01, 'P', '&', 'G', ' '};

namespace {

constexpr uint8_t kTagIdString = 0x82;
constexpr uint8_t kTagVpdR = 0x90;
constexpr uint8_t kTagEnd = 0x78;
constexpr int kSectionStep = 256;
constexpr int32_t kConfigAreaDefault = 256;
constexpr int32_t kPigAreaDefault = 512;

int Le16(const uint8_t* p) {
    return p[0] | p[1] << 8;
}

// Searches the VPD-R item whose tag stands at *p; leaves *p behind the part
// searched. Returns the keyword's offset or -1.
int SearchVpdR(const uint8_t* image, int* p, const char* keyword) {
    int left = Le16(image + *p + 1);
    *p += 3;
    if (*p + left > kVpdAreaEnd) Error("VPD length error", 67);
    // *p + left stays constant below, so *p < 128 while records are left.
    while (left > 0) {
        const int step = 3 + image[*p + 2];
        if (*p + step > kVpdAreaEnd) Error("VPD length error", 67);
        if (image[*p] == static_cast<uint8_t>(keyword[0]) &&
            image[*p + 1] == static_cast<uint8_t>(keyword[1]))
            return *p;
        *p += step;
        left -= step;
    }
    return -1;
}

// The extract under construction and its bound.
struct Extract {
    uint8_t* destination;
    int32_t* count;
};

bool Append(Extract& x, const uint8_t* from, int32_t n) {
    if (n < 0 || *x.count + n > kVerifyExtractMax) return false;
    std::memcpy(x.destination + *x.count, from, static_cast<size_t>(n));
    *x.count += n;
    return true;
}

// The VPD up to the serial-number tail, from behind the SN record up to RV's
// length byte, and the stretch from RV + 4 to the end of the VPD area.
bool AppendVpd(const uint8_t* image, Extract& x) {
    int32_t q = 0;
    const int sn = FindVpdKey(image, "SN");
    if (sn >= 0) {
        if (image[sn + 2] != kSnDataLength) return false;
        if (!Append(x, image, sn + kSnTailStart)) return false;
        q = sn + 3 + kSnDataLength;
    }
    const int rv = FindVpdKey(image, "RV");
    if (rv < 0 || rv < q || image[rv + 2] == 0) return false;
    return Append(x, image + q, rv + 3 - q) && Append(x, image + rv + 4, kVpdAreaEnd - (rv + 4));
}

// The records of the area headed by `header` (or starting at `fallback`),
// without the MAC records.
bool AppendArea(const uint8_t* image, int32_t length, const uint8_t* header, int32_t fallback,
                Extract& x) {
    int32_t start = fallback;
    FindRomSection(image, length, header, &start);
    for (int32_t off = start; off + kRecordSize <= length && image[off] == kRecordMarker;
         off += kRecordSize) {
        if (FindMacRecord(RecordAddress(image + off))) continue;
        if (!Append(x, image + off, kRecordSize)) return false;
    }
    return true;
}

}  // namespace

const MacRecord* FindMacRecord(uint16_t address) {
    for (const MacRecord& r : kMacRecords)
        if (r.address == address) return &r;
    return nullptr;
}

bool HasVpd(const uint8_t* image) {
    for (int i = 0; i < 8; ++i)
        if (image[i] != 0x00 && image[i] != 0xFF) return true;
    return false;
}

int FindRomSection(const uint8_t* image, int32_t length, const uint8_t* header, int32_t* offset) {
    for (int32_t off = 0; off + 8 <= length; off += kSectionStep) {
        if (std::memcmp(image + off, header, 8) == 0) {
            *offset = off;
            return 0;
        }
    }
    return 1;
}

int FindVpdKey(const uint8_t* image, const char* keyword) {
    int p = 0;
    while (p < kVpdAreaEnd) {
        switch (image[p]) {
            case kTagIdString:
                p += 3 + Le16(image + p + 1);
                break;
            case kTagEnd:
                p += 1;
                break;
            case kTagVpdR: {
                const int found = SearchVpdR(image, &p, keyword);
                if (found >= 0) return found;
                break;
            }
            default:
                Error("Unknown VPD code", 67);
        }
    }
    return -1;
}

int SetupDataForVerification(const uint8_t* image, int32_t length, uint8_t* destination,
                             int32_t* count) {
    *count = 0;
    if (length < kImageSizeMin || length > kImageSizeMax) return -1;
    Extract x{destination, count};
    if (HasVpd(image) && !AppendVpd(image, x)) return -1;
    if (!AppendArea(image, length, ConfigAreaIdStr, kConfigAreaDefault, x)) return -1;
    if (length > kPigAreaDefault && !AppendArea(image, length, PigAreaIdStr, kPigAreaDefault, x))
        return -1;
    return 0;
}

}  // namespace tv::mtutil
