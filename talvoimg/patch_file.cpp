// The -P -M path of the tool on an image file: the file loaded into the
// tool's 2048-byte buffer (zero behind it; refused when longer than the
// EEPROM), the -M text taken as the tool's command line takes it (exactly 12
// characters, else "wrong format"), then the image library's board patch,
// the one the tool runs. The result is what the EEPROM holds after
// programming: the EEPROM's size in bytes, zero behind the file's content,
// which is also what -R reads back from the board.
#include "talvoimg/patch_file.h"

#include <algorithm>
#include <cstdio>

#include "image/patch.h"
#include "talvoimg/check.h"

namespace tv::talvoimg {
namespace {

constexpr int kBufferSize = image::kImageSizeMax;  // the tool's image buffer
constexpr size_t kMacTextLength = 12;              // the only -M length the tool takes
constexpr int kRawFileTooLong = 34;

// The tool's error line without the line break some of its texts carry.
std::string error_line(int code, const char* text) {
    std::string message = text;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    char head[16];
    std::snprintf(head, sizeof head, "ERROR %03d: ", code);
    return head + message;
}

std::string error_line(const image::Fault& fault) {
    return error_line(fault.code, fault.text);
}

}  // namespace

PatchOutcome patch_image(const Bytes& file, const std::string& mac, int ports, long eeprom_size) {
    const long size = eeprom_size_for(file, eeprom_size);
    if (static_cast<long>(file.size()) > size)
        return {error_line(kRawFileTooLong, "RAW file too long\n"), {}};
    uint8_t buffer[kBufferSize] = {};
    std::copy(file.begin(), file.end(), buffer);
    const auto length = static_cast<int32_t>(file.size());

    if (mac.size() != kMacTextLength) return {error_line(image::kMacWrongFormat), {}};
    const image::BoardPatch patch = image::patch_board(buffer, length, mac, ports);
    if (image::Fault f = patch.fault()) return {error_line(f), {}};
    return {"", Bytes(buffer, buffer + size)};
}

}  // namespace tv::talvoimg
