// The tool's reading of an image, through the image library the tool uses:
// the keyword scan (with the offset of the byte it stopped at), the
// verification extract and the MAC records.
#include "talvoimg/tool_view.h"

#include <algorithm>

#include "image/layout.h"
#include "talvoimg/layout.h"

namespace tv::talvoimg {

// The image library reads through a bare pointer with no length, so a short image is padded here:
// 1024 bytes get 1024 zeros behind them. A longer image keeps its full size.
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
        r.error_offset = found.fault_offset;
    }
    return r;
}

int extract_ending(const Bytes& buffer, long length, Bytes& x) {
    constexpr int kVerifyError = 17;
    // The library writes through the raw pointer, so `x` needs its full size before the call. It
    // is cut to `count` afterwards, on failure too, and a fault outranks the not-verifiable
    // ending.
    x.assign(image::kVerifyExtractMax, 0);
    int32_t count = 0;
    const image::Extract e = image::setup_verification_extract(
        buffer.data(), static_cast<int32_t>(length), x.data(), &count);
    x.resize(static_cast<size_t>(count));
    if (e.fault) return e.fault.code;
    return e.verifiable ? 0 : kVerifyError;
}

bool verification_extract(const Bytes& buffer, long length, Bytes& x) {
    return extract_ending(buffer, length, x) == 0;
}

std::vector<long> mac_record_slots(const Bytes& buffer, long length) {
    std::vector<long> slots;
    // Slots must fit whole: with 2048 bytes and 8-byte records the bound is 2041, so the last
    // offset tried is 2040. A buffer shorter than one record gives no slots.
    const long end = std::min<long>(length, static_cast<long>(buffer.size()) - kRecordSize + 1);
    for (long off = 0; off < end; off += kRecordSize)
        if (buffer[off] == image::kRecordMarker &&
            image::find_mac_record(image::record_address(&buffer[off])))
            slots.push_back(off);
    return slots;
}

}  // namespace tv::talvoimg
