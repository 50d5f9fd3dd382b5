// The edit of an image, in two halves:
// - The VPD is taken apart into its identifier string and the keywords of
//   its VPD-R item, changed, and laid out again from offset 0: identifier
//   string, VPD-R with the keywords in their order (a new one before RV), RV
//   last, the end tag. RV's reserved bytes take up the room the keywords
//   leave, so the VPD ends where it ended before, or further on when it grew
//   (never behind offset 127, the last byte the tool reads tags from). The
//   VPD-R length and the RV checksum follow from the new layout.
// - A record is changed in place (the first one of its register in the
//   area's run), added in the slot behind the run, or deleted with the
//   records behind it moving up one slot; the slot that frees is filled with
//   the byte that followed the run.
// Nothing is written when anything is refused, and the result must pass
// check as well as the input did: a rule it breaks that the input kept is a
// refusal.
#include "talvoimg/edit.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "image/layout.h"
#include "talvoimg/check.h"
#include "talvoimg/layout.h"

namespace tv::talvoimg {
namespace {

constexpr long kMaxKeywordData = 255;  // one length byte
constexpr long kMaxRvReserved = 255 - 1;

struct Keyword {
    std::string name;
    Bytes data;
};

struct Vpd {
    Bytes id;
    std::vector<Keyword> keywords;  // without RV
    long end = 0;                   // first byte behind the end tag
};

// The VPD as edit takes it, or an error.
std::string take_apart(const Bytes& img, Vpd& v) {
    const Decoded d = decode(img);
    const char* shape =
        "edit needs a VPD of one identifier string, one VPD-R item ending in RV and the end tag "
        "below offset 128";
    // A wrong checksum is no obstacle: the edit sets it.
    const bool problems =
        std::any_of(d.vpd.problems.begin(), d.vpd.problems.end(),
                    [](const Problem& p) { return p.text.rfind("RV checksum", 0) != 0; });
    if (!d.vpd.present || problems || d.vpd.items.size() != 3 ||
        d.vpd.items[0].kind != "id-string" || d.vpd.items[1].kind != "vpd-r" ||
        d.vpd.items[2].kind != "end" || d.vpd.end > kVpdAreaEnd)
        return shape;
    const VpdItem& r = d.vpd.items[1];
    if (r.keywords.empty() || r.keywords.back().name != "RV") return shape;
    v.id.assign(d.vpd.items[0].text.begin(), d.vpd.items[0].text.end());
    for (size_t i = 0; i + 1 < r.keywords.size(); ++i)
        v.keywords.push_back({r.keywords[i].name, r.keywords[i].data});
    v.end = d.vpd.end;
    return "";
}

std::string put_together(const Vpd& v, Bytes& img) {
    long used = kLargeHeader + static_cast<long>(v.id.size()) + kLargeHeader;
    for (const Keyword& k : v.keywords) used += kKeywordHeader + static_cast<long>(k.data.size());
    used += kKeywordHeader + 1 + 1;  // RV with its checksum byte, the end tag
    if (used > kVpdAreaEnd)
        return "the VPD would take " + std::to_string(used) + " bytes, more than the " +
               std::to_string(kVpdAreaEnd) + " of the VPD area";
    const long end = std::max(used, v.end);
    const long reserved = end - used;
    if (reserved > kMaxRvReserved)
        return "RV cannot take up " + std::to_string(reserved) + " bytes";
    Bytes out;
    auto put16 = [&](long n) {
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.push_back(static_cast<uint8_t>(n >> 8));
    };
    out.push_back(kTagIdString);
    put16(static_cast<long>(v.id.size()));
    out.insert(out.end(), v.id.begin(), v.id.end());
    out.push_back(kTagVpdR);
    put16(end - 1 - (static_cast<long>(out.size()) + 2));
    for (const Keyword& k : v.keywords) {
        out.insert(out.end(), k.name.begin(), k.name.end());
        out.push_back(static_cast<uint8_t>(k.data.size()));
        out.insert(out.end(), k.data.begin(), k.data.end());
    }
    const long rv = static_cast<long>(out.size());
    out.insert(out.end(), {'R', 'V', static_cast<uint8_t>(1 + reserved), 0});
    out.insert(out.end(), static_cast<size_t>(reserved), 0x00);
    out.push_back(kTagEnd);
    std::copy(out.begin(), out.end(), img.begin());
    img[rv + kKeywordHeader] =
        image::vpd_checksum(img.data(), static_cast<int>(rv + kKeywordHeader));
    return "";
}

std::string edit_vpd(const EditRequest& q, Bytes& img) {
    if (q.set.empty() && q.remove.empty() && !q.id_string) return "";
    Vpd v;
    if (std::string e = take_apart(img, v); !e.empty()) return e;
    if (q.id_string) {
        if (q.id_text.size() > kVpdAreaEnd) return "the identifier string does not fit";
        v.id.assign(q.id_text.begin(), q.id_text.end());
    }
    for (const std::string& name : q.remove) {
        auto it = std::find_if(v.keywords.begin(), v.keywords.end(),
                               [&](const Keyword& k) { return k.name == name; });
        if (it == v.keywords.end()) return "no keyword " + printable(name) + " to delete";
        v.keywords.erase(it);
    }
    for (const auto& change : q.set) {
        const std::string& name = change.first;
        const std::string& value = change.second;
        if (static_cast<long>(value.size()) > kMaxKeywordData)
            return "a keyword holds at most " + std::to_string(kMaxKeywordData) + " bytes";
        auto it = std::find_if(v.keywords.begin(), v.keywords.end(),
                               [&](const Keyword& k) { return k.name == name; });
        if (it == v.keywords.end())
            v.keywords.push_back({name, Bytes(value.begin(), value.end())});
        else
            it->data.assign(value.begin(), value.end());
    }
    return put_together(v, img);
}

// The area's first slot and the end of its run of records.
std::string area_run(const Bytes& img, const std::string& id, long& first, long& end) {
    const uint8_t(&header)[image::kAreaHeaderSize] = id == "CONF" ? kConfHeader : kPigHeader;
    int32_t at = -1;
    if (image::FindRomSection(img.data(), static_cast<int32_t>(img.size()), header, &at) != 0)
        return "no \"" + id + "\" area header to put the record in";
    first = at + kRecordSize;
    end = first;
    const long size = static_cast<long>(img.size());
    while (end + kRecordSize <= size && img[end] == kRecordMarker) end += kRecordSize;
    return "";
}

std::string edit_record(const EditRequest::Record& r, Bytes& img) {
    long first = 0, end = 0;
    if (std::string e = area_run(img, r.area, first, end); !e.empty()) return e;
    long at = -1;
    for (long off = first; off < end; off += kRecordSize)
        if (image::record_address(&img[off]) == r.address) {
            at = off;
            break;
        }
    const std::string reg = hex(r.address, 4);
    if (!r.value) {
        if (at < 0) return "no record for register " + reg + " to delete";
        std::memmove(&img[at], &img[at + kRecordSize], end - at - kRecordSize);
        const uint8_t fill = end < static_cast<long>(img.size()) ? img[end] : 0x00;
        std::fill(img.begin() + end - kRecordSize, img.begin() + end, fill);
        return "";
    }
    if (at < 0) {
        const long size = static_cast<long>(img.size());
        if (end + kRecordSize > size || (end % kSectionStep == 0 && end != first))
            return "no free slot for register " + reg + " behind the area's records";
        at = end;
        img[at] = kRecordMarker;
        img[at + 1] = 0x0F;
        img[at + 2] = static_cast<uint8_t>(r.address & 0xFF);
        img[at + 3] = static_cast<uint8_t>(r.address >> 8);
    }
    for (int b = 0; b < 4; ++b) img[at + 4 + b] = static_cast<uint8_t>(*r.value >> 8 * b);
    return "";
}

}  // namespace

bool settable_keyword(const std::string& name) {
    if (name == "PN" || name == "EC" || name == "SN" || name == "MN") return true;
    if (name.size() != 2 || (name[0] != 'V' && name[0] != 'Y')) return false;
    return (name[1] >= '0' && name[1] <= '9') || (name[1] >= 'A' && name[1] <= 'Z');
}

EditOutcome edit_image(const Bytes& image, const EditRequest& q, long eeprom_size) {
    for (const auto& [name, value] : q.set)
        if (!settable_keyword(name))
            return {"--set takes PN, EC, SN, MN, V0-VZ and Y0-YZ, not " + printable(name), {}};
    for (const std::string& name : q.remove)
        if (!settable_keyword(name))
            return {"--delete takes PN, EC, SN, MN, V0-VZ and Y0-YZ, not " + printable(name), {}};
    Bytes img = image;
    if (static_cast<long>(img.size()) < kVpdAreaEnd)
        return {"the image is shorter than the VPD area", {}};
    if (std::string e = edit_vpd(q, img); !e.empty()) return {e, {}};
    for (const EditRequest::Record& r : q.records)
        if (std::string e = edit_record(r, img); !e.empty()) return {e, {}};
    std::set<std::string> before;
    for (const Finding& f : check_image(image, eeprom_size)) before.insert(f.rule);
    for (const Finding& f : check_image(img, eeprom_size))
        if (!before.count(f.rule))
            return {"the edited image would fail check: offset " + hex(f.offset, 2) + ": " + f.text,
                    {}};
    return {"", img};
}

}  // namespace tv::talvoimg
