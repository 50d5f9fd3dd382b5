// Field-by-field comparison of two images.
//
// Each image is cut into named fields (VPD items and keyword records, the
// records of each configuration area keyed by register address and
// occurrence, the two records of a MAC address taken as one field); fields
// of the same name are compared by their bytes, and the bytes that no field
// of either image covers are compared as ranges, up to the end of the longer
// image (also behind 2048 bytes, where no EEPROM reaches).
//
// With --ignore-board the verdict is the tool's own: the two verification
// extracts, built by the same code the comparison -c uses, are equal or
// not. The differences listed are then only those inside what the extract
// covers: a byte of an image counts as covered when changing it changes
// that image's extract, which holds exactly for the bytes the extract copies
// and the bytes that steer what it copies (tags, lengths, markers, register
// addresses), and never for the MAC values, the serial-number tail and the
// checksum byte. Both
// images are taken at the EEPROM size that holds the larger of them, with
// zeros behind the shorter, as the tool pads a file; an image longer than
// the largest EEPROM is one the tool refuses (ERROR 034) and is not compared.
#include "talvoimg/diff.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "image/layout.h"
#include "talvoimg/check.h"
#include "talvoimg/layout.h"
#include "talvoimg/tool_view.h"

namespace tv::talvoimg {
namespace {

struct Field {
    std::vector<std::pair<long, long>> ranges;  // offset and length of each part
    std::string value;
    std::string display;
    FieldKey key;
    std::string name;   // as the difference names it
    std::string where;  // behind both values
    long offset() const { return ranges.front().first; }
};
using Fields = std::map<std::string, Field>;

struct Collector {
    Fields fields;
    std::map<std::string, int> seen;
    void add(const std::string& key, Field f) {
        const int n = ++seen[key];
        f.key.index = f.key.index ? f.key.index : n;
        if (f.name.empty()) f.name = key;
        if (n > 1) f.name += " #" + std::to_string(n);
        fields.emplace(n == 1 ? key : key + " #" + std::to_string(n), std::move(f));
    }
};

std::string mac_text(const uint8_t* low, const uint8_t* high) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", low[4], low[5], low[6],
                  low[7], high[4], high[5]);
    return text;
}

void vpd_fields(const Decoded& d, Collector& c) {
    for (const VpdItem& item : d.vpd.items) {
        if (item.kind == "end") {
            c.add("vpd end tag", {{{item.offset, 1}},
                                  hex(item.offset, 2),
                                  "at " + hex(item.offset, 2),
                                  {"end-tag"},
                                  "",
                                  ""});
            continue;
        }
        const long header = kLargeHeader;
        if (item.kind == "id-string") {
            const std::string text = printable(item.text);
            c.add("vpd id-string", {{{item.offset, header + static_cast<long>(item.text.size())}},
                                    text,
                                    quoted(text),
                                    {"id-string"},
                                    "",
                                    ""});
            continue;
        }
        c.add(item.kind + " header", {{{item.offset, header}},
                                      std::to_string(item.length),
                                      "length " + std::to_string(item.length),
                                      {"item", item.kind},
                                      "",
                                      ""});
        for (const VpdKeyword& k : item.keywords) {
            std::string value = keyword_text(k.data), display = quoted(value);
            if (k.name == "RV" && !k.data.empty()) {
                value = hex(k.data[0], 2);
                display = "checksum " + value + ", " + std::to_string(k.data.size() - 1) +
                          " reserved bytes";
            }
            const std::string name = printable(k.name);
            FieldKey key{"keyword", item.kind, name};
            c.add(item.kind + " " + name,
                  {{{k.offset, kKeywordHeader + static_cast<long>(k.data.size())}},
                   value,
                   display,
                   key,
                   "",
                   ""});
        }
    }
}

// The records of the areas; the two records of a MAC address (bytes 0-3 and
// 4-5, each register's first record in the area) make one field.
void area_fields(const Bytes& img, const Decoded& d, Collector& c) {
    for (const ConfigArea& area : d.areas) {
        std::string id = printable(area.id);
        while (!id.empty() && id.back() == ' ') id.pop_back();
        std::map<uint16_t, const ConfigRecord*> first;
        for (const ConfigRecord& r : area.records) first.emplace(r.address, &r);
        std::vector<const ConfigRecord*> paired;
        for (const ConfigRecord& r : area.records) {
            const image::MacRecord* m = image::find_mac_record(r.address);
            if (!m || m->part != 0 || first[r.address] != &r) continue;
            const auto high = first.find(static_cast<uint16_t>(r.address + 4));
            if (high == first.end()) continue;
            const ConfigRecord& h = *high->second;
            const bool copy = r.address >= 0x0F00;
            std::string name =
                "MAC address " + std::to_string(m->mac + 1) + (copy ? " (copy)" : "");
            const std::string value = mac_text(&img[r.offset], &img[h.offset]);
            FieldKey key{"mac-address", "", "", id, r.address, m->mac + 1, copy};
            c.add(id + " " + name,
                  {{{r.offset, kRecordSize}, {h.offset, kRecordSize}},
                   value,
                   value,
                   key,
                   name,
                   "(" + id + " " + hex(r.address, 4) + "/" + hex(h.address, 4) + ")"});
            paired.push_back(&r);
            paired.push_back(&h);
        }
        for (const ConfigRecord& r : area.records) {
            if (std::find(paired.begin(), paired.end(), &r) != paired.end()) continue;
            char value[16];
            std::snprintf(value, sizeof value, "0x%08x", r.value);
            std::string display = value;
            if (r.control != 0x0F) display += " (control " + hex(r.control, 2) + ")";
            FieldKey key{"record", "", "", id, r.address};
            c.add(id + " record " + hex(r.address, 4),
                  {{{r.offset, kRecordSize}}, value, display, key, "", ""});
        }
    }
}

Fields fields_of(const Bytes& img, const Decoded& d) {
    Collector c;
    vpd_fields(d, c);
    area_fields(img, d, c);
    return std::move(c.fields);
}

// Bytes of `image` whose change changes its verification extract.
std::vector<bool> extract_coverage(const Bytes& buffer, long length) {
    Bytes base, probe;
    std::vector<bool> covered(buffer.size(), false);
    if (!verification_extract(buffer, length, base)) throw NotComparable{-1};
    Bytes work = buffer;
    for (long i = 0; i < length; ++i) {
        work[i] ^= 0xFF;
        covered[i] = !verification_extract(work, length, probe) || probe != base;
        work[i] ^= 0xFF;
    }
    return covered;
}

struct Side {
    Bytes buffer;
    Fields fields;
    std::vector<bool> in_field;
    std::vector<bool> covered;  // by the extract (--ignore-board)
};

// The field's bytes, with those no extract covers left out when `covered`
// is given.
Bytes field_bytes(const Side& s, const Field& f, const std::vector<bool>* covered) {
    Bytes out;
    for (const auto& [at, n] : f.ranges)
        for (long i = at; i < at + n; ++i)
            if (!covered || (*covered)[i]) out.push_back(s.buffer[i]);
    return out;
}

FieldValue value_of(const Side& s, const Field& f) {
    return {f.offset(), f.value, f.display, hex_bytes(field_bytes(s, f, nullptr))};
}

}  // namespace

DiffResult diff_images(const Bytes& a, const Bytes& b, bool ignore_board) {
    const Bytes* images[2] = {&a, &b};
    if (ignore_board)
        for (int i = 0; i < 2; ++i)
            if (static_cast<long>(images[i]->size()) > kEepromMax) throw NotComparable{i, true};
    const long eeprom = std::max(eeprom_size_for(a, 0), eeprom_size_for(b, 0));
    const long length =
        ignore_board ? eeprom
                     : std::max({eeprom, static_cast<long>(a.size()), static_cast<long>(b.size())});
    Side sides[2];
    for (int i = 0; i < 2; ++i) {
        Side& s = sides[i];
        s.buffer = tool_buffer(*images[i]);
        s.buffer.resize(std::max<size_t>(s.buffer.size(), static_cast<size_t>(length)), 0);
        s.fields = fields_of(*images[i], decode(*images[i]));
        s.in_field.assign(s.buffer.size(), false);
        for (const auto& [key, f] : s.fields)
            for (const auto& [at, n] : f.ranges)
                for (long j = at; j < at + n; ++j) s.in_field[j] = true;
        if (ignore_board) {
            try {
                s.covered = extract_coverage(s.buffer, length);
            } catch (NotComparable&) {
                throw NotComparable{i};
            }
        }
    }
    // With --ignore-board a field's bytes are those its own image's extract
    // covers; a byte outside every field counts when either extract covers it.
    auto mask = [&](int side) { return ignore_board ? &sides[side].covered : nullptr; };
    DiffResult result;
    if (ignore_board) {
        Bytes xa, xb;
        verification_extract(sides[0].buffer, length, xa);
        verification_extract(sides[1].buffer, length, xb);
        result.equal = xa == xb;
    } else {
        result.equal = a == b;
    }
    if (result.equal) return result;

    if (!ignore_board && a.size() != b.size()) {
        auto size_of = [](const Bytes& x) {
            const std::string n = std::to_string(x.size());
            return FieldValue{0, n, n + " bytes", ""};
        };
        result.differences.push_back({"size", size_of(a), size_of(b), {"size"}});
    }
    std::map<std::string, int> order;
    std::vector<std::string> keys;
    for (const Side& s : sides)
        for (const auto& [key, f] : s.fields)
            if (order.emplace(key, 0).second) keys.push_back(key);
    std::stable_sort(keys.begin(), keys.end(), [&](const std::string& x, const std::string& y) {
        auto at = [&](const std::string& k) {
            auto it = sides[0].fields.find(k);
            return it != sides[0].fields.end() ? it->second.offset()
                                               : sides[1].fields.at(k).offset();
        };
        return at(x) < at(y);
    });
    for (const std::string& key : keys) {
        const auto fa = sides[0].fields.find(key);
        const auto fb = sides[1].fields.find(key);
        const bool in_a = fa != sides[0].fields.end(), in_b = fb != sides[1].fields.end();
        if (in_a && in_b &&
            field_bytes(sides[0], fa->second, mask(0)) ==
                field_bytes(sides[1], fb->second, mask(1)))
            continue;
        if (ignore_board && (!in_a || field_bytes(sides[0], fa->second, mask(0)).empty()) &&
            (!in_b || field_bytes(sides[1], fb->second, mask(1)).empty()))
            continue;
        const Field& f = in_a ? fa->second : fb->second;
        Difference d{f.name, std::nullopt, std::nullopt, f.key, f.where};
        if (in_a) d.a = value_of(sides[0], fa->second);
        if (in_b) d.b = value_of(sides[1], fb->second);
        result.differences.push_back(d);
    }
    // Byte ranges outside every field of both images.
    for (long i = 0; i < length;) {
        auto differs = [&](long j) {
            if (sides[0].in_field[j] || sides[1].in_field[j]) return false;
            if (ignore_board && !sides[0].covered[j] && !sides[1].covered[j]) return false;
            return sides[0].buffer[j] != sides[1].buffer[j];
        };
        if (!differs(i)) {
            ++i;
            continue;
        }
        long j = i;
        while (j < length && differs(j)) ++j;
        auto bytes_of = [&](const Side& s) {
            const Bytes part(s.buffer.begin() + i, s.buffer.begin() + j);
            const std::string text = keyword_text(part);
            return FieldValue{i, text, text, hex_bytes(part)};
        };
        FieldKey key{"bytes"};
        key.offset = i;
        key.length = j - i;
        result.differences.push_back({"bytes " + hex(i, 2) + "-" + hex(j - 1, 2),
                                      bytes_of(sides[0]), bytes_of(sides[1]), key});
        i = j;
    }
    if (result.differences.empty())
        result.differences.push_back(
            {"verification extract", std::nullopt, std::nullopt, {"extract"}});
    return result;
}

}  // namespace tv::talvoimg
