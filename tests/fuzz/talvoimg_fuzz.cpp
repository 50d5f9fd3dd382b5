// talvoimg over arbitrary images: show (text and JSON), check, diff and
// patch each return without a crash, and what they say holds together: the
// JSON parses back, every offset lies inside the image or the area the tool
// reads, an image equals itself, and an image that patch accepts comes out
// with the EEPROM's size, and with a right checksum when it had an SN.
//
// Input: byte 0 chooses the EEPROM size (bits 0-1) and the port count (bit
// 2), the rest is the image file.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>

#include "talvoimg/check.h"
#include "talvoimg/decode.h"
#include "talvoimg/diff.h"
#include "talvoimg/patch_file.h"
#include "talvoimg/render.h"
#include "talvoimg/tool_view.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace ti = tv::talvoimg;

constexpr long kSizes[] = {256, 512, 1024, 2048};
// The keyword scan reads at most up to this offset.
constexpr long kVpdReadEnd = 130;

void CheckShow(const ti::Bytes& image) {
    const ti::Decoded d = ti::decode(image);
    const long size = static_cast<long>(image.size());
    for (const ti::Problem& p : d.problems) FUZZ_CHECK(p.offset >= 0 && p.offset <= size);
    long next = 0;
    for (const ti::Stretch& s : d.unused) {
        FUZZ_CHECK(s.offset >= next && s.length > 0 && s.offset + s.length <= size);
        next = s.offset + s.length;
    }
    if (d.vpd.checksum) FUZZ_CHECK(d.vpd.checksum->offset < size);
    std::ostringstream text, json;
    ti::print_show(text, "f", d);
    ti::print_show_json(json, "f", d);
    const auto doc = nlohmann::json::parse(json.str());
    FUZZ_CHECK(doc["size"] == size);
    FUZZ_CHECK(doc["problems"].size() == d.problems.size());
}

void CheckRules(const ti::Bytes& image, long eeprom_size) {
    for (const ti::Finding& f : ti::check_image(image, eeprom_size))
        FUZZ_CHECK(f.offset >= 0 && f.offset <= eeprom_size && !f.text.empty());
    const ti::Bytes buffer = ti::tool_buffer(image);
    for (const char* keyword : {"SN", "RV"}) {
        const ti::KeySearch k = ti::find_vpd_key(buffer, keyword);
        if (k.code != 0) FUZZ_CHECK(k.error_offset >= 0 && k.error_offset < kVpdReadEnd);
    }
}

void CheckDiff(const ti::Bytes& image) {
    FUZZ_CHECK(ti::diff_images(image, image, false).equal);
    try {
        FUZZ_CHECK(ti::diff_images(image, image, true).equal);
    } catch (const ti::NotComparable&) {
    }
}

void CheckPatch(const ti::Bytes& image, long eeprom_size, int ports) {
    const ti::PatchOutcome r = ti::patch_image(image, "025f3c112233", ports, eeprom_size);
    if (!r.error.empty()) {
        FUZZ_CHECK(r.error.rfind("ERROR 0", 0) == 0 && r.error.back() != '\n');
        return;
    }
    FUZZ_CHECK(static_cast<long>(r.image.size()) == eeprom_size);
    // With an SN the patch rewrote the checksum; without one it left the VPD.
    if (ti::find_vpd_key(ti::tool_buffer(image), "SN").offset < 0) return;
    for (const ti::Finding& f : ti::check_image(r.image, eeprom_size))
        FUZZ_CHECK(f.text.rfind("RV checksum", 0) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const long eeprom_size = kSizes[data[0] & 3];
    const int ports = (data[0] & 4) ? 2 : 1;
    const ti::Bytes image(data + 1, data + size);
    CheckShow(image);
    CheckRules(image, eeprom_size);
    CheckDiff(image);
    CheckPatch(image, eeprom_size, ports);
    return 0;
}
