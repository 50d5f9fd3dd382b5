// The tool's reading of an image, through the image library the tool uses:
// the keyword scan, the verification extract and the MAC records. The
// library reports a malformed VPD without saying where; locate_fault walks
// the scan's steps once more to name the offset of the byte it stopped at.
#include "talvoimg/tool_view.h"

#include <algorithm>

#include "image/layout.h"
#include "talvoimg/layout.h"

namespace tv::talvoimg {
namespace {

// Offset of the byte at which the keyword scan refuses the VPD: the tag of
// an unknown item or of a VPD-R item that runs past offset 128, or the
// keyword record that steps past it. -1 when the scan meets no fault.
long locate_fault(const Bytes& buffer) {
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
                if (p + left > kVpdAreaEnd) return tag_at;
                while (left > 0) {
                    const long step = kKeywordHeader + buffer[p + 2];
                    if (p + step > kVpdAreaEnd) return p;
                    p += step;
                    left -= step;
                }
                break;
            }
            default:
                return p;
        }
    }
    return -1;
}

}  // namespace

Bytes tool_buffer(const Bytes& image) {
    Bytes buffer = image;
    if (buffer.size() < static_cast<size_t>(kEepromMax)) buffer.resize(kEepromMax, 0);
    return buffer;
}

bool has_vpd(const Bytes& buffer) {
    return image::has_vpd(buffer.data());
}

KeySearch find_vpd_key(const Bytes& buffer, const char* keyword) {
    const image::KeySearch found = image::find_vpd_key(buffer.data(), keyword);
    KeySearch r;
    r.offset = found.offset;
    if (found.fault) {
        r.code = found.fault.code;
        r.error = found.fault.text;
        r.error_offset = locate_fault(buffer);
    }
    return r;
}

bool verification_extract(const Bytes& buffer, long length, Bytes& x) {
    x.assign(image::kVerifyExtractMax, 0);
    int32_t count = 0;
    const image::Extract e = image::setup_verification_extract(
        buffer.data(), static_cast<int32_t>(length), x.data(), &count);
    x.resize(static_cast<size_t>(count));
    return e.verifiable && !e.fault;
}

std::vector<long> mac_record_slots(const Bytes& buffer, long length) {
    std::vector<long> slots;
    const long end = std::min<long>(length, static_cast<long>(buffer.size()) - kRecordSize + 1);
    for (long off = 0; off < end; off += kRecordSize)
        if (buffer[off] == image::kRecordMarker &&
            image::find_mac_record(image::record_address(&buffer[off])))
            slots.push_back(off);
    return slots;
}

}  // namespace tv::talvoimg
