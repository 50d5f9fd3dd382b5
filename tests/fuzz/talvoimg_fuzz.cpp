// talvoimg over arbitrary images: show (text and JSON), check, diff and
// patch each return without a crash, and what they say holds together: the
// JSON parses back, every offset lies inside the image or the area the tool
// reads, an image equals itself, check's endings of -P, -P -M, -c and -V are
// exactly those the patch code and the verification extracts meet, each one
// caused by one finding, and an image that patch accepts comes out with the
// EEPROM's size, and with a right checksum when it had an SN.
//
// edit either refuses a fixed set of changes or keeps every rule the image
// kept, and dump's regions lie inside the image.
//
// Input: byte 0 chooses the EEPROM size (bits 0-1), whether edit changes
// records too (bit 2),
// whether diff --ignore-board runs (bit 3: it builds one extract per image
// byte) and whether show's text and JSON are written and the JSON parsed
// back (bit 4); those two are the slow steps by far. The rest is the image
// file.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "talvoimg/check.h"
#include "talvoimg/decode.h"
#include "talvoimg/diff.h"
#include "talvoimg/dump.h"
#include "talvoimg/edit.h"
#include "talvoimg/patch_file.h"
#include "talvoimg/predict.h"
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
        FUZZ_CHECK(f.offset >= 0 && f.offset <= std::max<long>(eeprom_size, image.size()) &&
                   !f.text.empty());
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

// check's endings are those the tool's own code meets: for -P, -P -M, -c
// and -V, the ending each command gets from check's findings (the first
// finding that causes it) is what predict() works out with the patch code
// and the verification extracts, and a command no finding ends succeeds.
// A command a finding does not reach is ended by an earlier finding. The
// patch itself (talvoimg patch) ends as foretold for the first probe.
void CheckEndings(const ti::Bytes& image, long eeprom_size) {
    const ti::CheckReport report = ti::check_report(image, eeprom_size);
    const ti::Endings predicted = ti::predict(image, eeprom_size);
    for (ti::Command c : {ti::Command::program, ti::Command::program_mac, ti::Command::compare,
                          ti::Command::verify, ti::Command::next_run})
        FUZZ_CHECK(ti::ending(report.endings, c) == ti::ending(predicted, c));
    std::array<bool, ti::kCommandCount> ended{};
    for (const ti::Finding& f : report.findings) {
        for (ti::Command c : f.not_reached) FUZZ_CHECK(ended[static_cast<int>(c)]);
        for (int i = 0; i < ti::kCommandCount; ++i) {
            if (!f.endings[i]) continue;
            FUZZ_CHECK(!ended[i] && *f.endings[i] != 0);
            ended[i] = true;
        }
        FUZZ_CHECK(!f.rule.empty());
    }
    const int patch = ti::ending(predicted, ti::Command::program_mac);
    if (patch == ti::kDependsOnAddress) return;
    const ti::PatchOutcome r =
        ti::patch_image(image, ti::kProbes[0].mac, ti::kProbes[0].ports, eeprom_size);
    if (patch == 0) {
        FUZZ_CHECK(r.error.empty() && static_cast<long>(r.image.size()) == eeprom_size);
        // With an SN the patch rewrote the checksum; without one it left the VPD.
        if (ti::find_vpd_key(ti::tool_buffer(image), "SN").offset < 0) return;
        for (const ti::Finding& f : ti::check_image(r.image, eeprom_size))
            FUZZ_CHECK(f.rule != "vpd-checksum");
    } else {
        char code[16];
        std::snprintf(code, sizeof code, "ERROR %03d", patch);
        FUZZ_CHECK(r.error.rfind(code, 0) == 0 && r.error.back() != '\n');
    }
}

// edit refuses or keeps every rule the image kept: its result has the
// image's length, a checksum that adds up, and no finding of a rule the
// image did not break; dump's named regions lie inside the image.
void CheckEdit(const ti::Bytes& image, long eeprom_size, bool records) {
    ti::EditRequest q;
    q.set = {{"PN", "TV2-0001"}, {"V1", "rev B"}};
    if (records) q.records = {{"CONF", 0x0150, 1}, {"P&G ", 0x0154, std::nullopt}};
    const ti::EditOutcome e = ti::edit_image(image, q, eeprom_size);
    if (e.error.empty()) {
        FUZZ_CHECK(e.image.size() == image.size());
        std::set<std::string> before;
        for (const ti::Finding& f : ti::check_image(image, eeprom_size)) before.insert(f.rule);
        for (const ti::Finding& f : ti::check_image(e.image, eeprom_size))
            FUZZ_CHECK(before.count(f.rule) == 1);
        const ti::Decoded d = ti::decode(e.image);
        FUZZ_CHECK(d.vpd.checksum && d.vpd.checksum->ok());
    }
    for (const char* name : {"vpd", "conf", "pg", "all"}) {
        ti::Region r;
        if (ti::named_region(image, name, r).empty())
            FUZZ_CHECK(r.offset >= 0 && r.length >= 0 &&
                       r.offset + r.length <= static_cast<long>(image.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const long eeprom_size = kSizes[data[0] & 3];
    const ti::Bytes image(data + 1, data + size);
    CheckShow(image, (data[0] & 16) != 0);
    CheckRules(image, eeprom_size);
    CheckDiff(image, (data[0] & 8) != 0);
    CheckEndings(image, eeprom_size);
    CheckEdit(image, eeprom_size, (data[0] & 4) != 0);
    return 0;
}
