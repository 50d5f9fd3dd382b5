// talvoimg over arbitrary images: show (text and JSON), check, diff and
// patch each return without a crash, and what they say holds together: the
// JSON parses back, every offset lies inside the image or the area the tool
// reads, an image equals itself, check names exactly the endings of -P -M
// and -c that the patch and the verification extract meet, and an image
// that patch accepts comes out with the EEPROM's size, and with a right
// checksum when it had an SN.
//
// Input: byte 0 chooses the EEPROM size (bits 0-1), the port count (bit 2),
// whether diff --ignore-board runs (bit 3: it builds one extract per image
// byte) and whether show's text and JSON are written and the JSON parsed
// back (bit 4); those two are the slow steps by far. The rest is the image
// file.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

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
// The keyword scan stops only at bytes below this offset.
constexpr long kVpdAreaEnd = 128;

void CheckShow(const ti::Bytes& image, bool render) {
    const ti::Decoded d = ti::decode(image);
    const long size = static_cast<long>(image.size());
    for (const ti::Problem& p : d.problems) FUZZ_CHECK(p.offset >= 0 && p.offset <= size);
    long next = 0;
    for (const ti::Stretch& s : d.unused) {
        FUZZ_CHECK(s.offset >= next && s.length > 0 && s.offset + s.length <= size);
        next = s.offset + s.length;
    }
    if (d.vpd.checksum) FUZZ_CHECK(d.vpd.checksum->offset < size);
    if (!render) return;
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
        if (k.code != 0) FUZZ_CHECK(k.error_offset >= 0 && k.error_offset < kVpdAreaEnd);
    }
}

void CheckDiff(const ti::Bytes& image, bool ignore_board) {
    FUZZ_CHECK(ti::diff_images(image, image, false).equal);
    if (!ignore_board) return;
    try {
        FUZZ_CHECK(ti::diff_images(image, image, true).equal);
    } catch (const ti::NotComparable&) {
    }
}

// True when one of the findings says `text` (and `also`).
bool Says(const std::vector<ti::Finding>& findings, const std::string& text,
          const std::string& also = "") {
    for (const ti::Finding& f : findings)
        if (f.text.find(text) != std::string::npos && f.text.find(also) != std::string::npos)
            return true;
    return false;
}

// check names every ending of -P -M and of -c that the image causes, and
// none that it does not: its findings agree with the patch and the
// verification extract themselves.
void CheckPatch(const ti::Bytes& image, long eeprom_size, int ports) {
    const std::vector<ti::Finding> findings = ti::check_image(image, eeprom_size);
    const bool too_long = static_cast<long>(image.size()) > eeprom_size;
    if (!too_long) {
        ti::Bytes extract;
        const bool comparable =
            ti::verification_extract(ti::tool_buffer(image), eeprom_size, extract);
        FUZZ_CHECK(comparable == !Says(findings, "-c "));
    }
    const ti::PatchOutcome r = ti::patch_image(image, "025f3c112233", ports, eeprom_size);
    // A MAC record inside the VPD area puts the address into the VPD before
    // the VPD patch reads it: check names that, and what -P -M then meets
    // depends on the address, so its endings are not foretold.
    if (!too_long && Says(findings, "MAC record inside the VPD area")) {
        FUZZ_CHECK(r.error.empty() || r.error.rfind("ERROR 06", 0) == 0);
        return;
    }
    if (!r.error.empty()) {
        FUZZ_CHECK(r.error.rfind("ERROR 0", 0) == 0 && r.error.back() != '\n');
        const std::string code = r.error.substr(0, 9);  // "ERROR 068"
        FUZZ_CHECK(too_long ? Says(findings, "-P would end with " + code)
                            : Says(findings, "-P -M", code));
        return;
    }
    FUZZ_CHECK(!Says(findings, "-P -M would end") && !Says(findings, "-P -M and -c would end") &&
               !Says(findings, "-P would end"));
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
    CheckShow(image, (data[0] & 16) != 0);
    CheckRules(image, eeprom_size);
    CheckDiff(image, (data[0] & 8) != 0);
    CheckPatch(image, eeprom_size, ports);
    return 0;
}
