// Field-by-field comparison of two images.
//
// Each image is cut into named fields (VPD items and keyword records, the
// records of each configuration area keyed by register address and
// occurrence); fields of the same name are compared by their bytes, and the
// bytes that no field of either image covers are compared as ranges.
//
// With --ignore-board the verdict is the tool's own: the two verification
// extracts, built by the same code the comparison -c uses, are equal or
// not. The differences listed are then only those inside what the extract
// covers: a byte of an image counts as covered when changing it changes
// that image's extract, which holds exactly for the bytes the extract copies
// and the bytes that steer what it copies (tags, lengths, markers, register
// addresses), and never for the MAC values, the serial-number tail and the
// checksum byte. Both images are taken at the EEPROM size that holds the
// larger of them, with zeros behind the shorter, as the tool pads a file.
#include "talvoimg/diff.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "talvoimg/check.h"
#include "talvoimg/layout.h"
#include "talvoimg/tool_view.h"

namespace tv::talvoimg {
namespace {

struct Field {
    long offset;
    long length;
    std::string value;
};
using Fields = std::map<std::string, Field>;

void add(Fields& fields, std::map<std::string, int>& seen, const std::string& key, Field f) {
    const int n = ++seen[key];
    fields.emplace(n == 1 ? key : key + " #" + std::to_string(n), std::move(f));
}

Fields fields_of(const Decoded& d) {
    Fields fields;
    std::map<std::string, int> seen;
    for (const VpdItem& item : d.vpd.items) {
        if (item.kind == "end") {
            add(fields, seen, "vpd end tag", {item.offset, 1, "at " + hex(item.offset, 2)});
            continue;
        }
        const long header = kLargeHeader;
        if (item.kind == "id-string") {
            add(fields, seen, "vpd id-string",
                {item.offset, header + static_cast<long>(item.text.size()), quoted(item.text)});
            continue;
        }
        add(fields, seen, item.kind + " header",
            {item.offset, header, "length " + std::to_string(item.length)});
        for (const VpdKeyword& k : item.keywords) {
            std::string value = quoted(keyword_text(k.data));
            if (k.name == "RV" && !k.data.empty())
                value = "checksum " + hex(k.data[0], 2) + ", " + std::to_string(k.data.size() - 1) +
                        " reserved bytes";
            add(fields, seen, item.kind + " " + k.name,
                {k.offset, kKeywordHeader + static_cast<long>(k.data.size()), value});
        }
    }
    for (const ConfigArea& area : d.areas) {
        std::string id = area.id;
        while (!id.empty() && id.back() == ' ') id.pop_back();
        for (const ConfigRecord& r : area.records) {
            char value[32];
            std::snprintf(value, sizeof value, "0x%08x", r.value);
            std::string text = value;
            if (r.control != 0x0F) text += " (control " + hex(r.control, 2) + ")";
            add(fields, seen, id + " record " + hex(r.address, 4), {r.offset, kRecordSize, text});
        }
    }
    return fields;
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

// The field's bytes, with those the extract does not cover left out when
// `mask` is set.
Bytes field_bytes(const Side& s, const Field& f, bool mask) {
    Bytes out;
    for (long i = f.offset; i < f.offset + f.length; ++i)
        if (!mask || s.covered[i]) out.push_back(s.buffer[i]);
    return out;
}

}  // namespace

DiffResult diff_images(const Bytes& a, const Bytes& b, bool ignore_board) {
    const long length = std::max(eeprom_size_for(a, 0), eeprom_size_for(b, 0));
    Side sides[2];
    const Bytes* images[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        Side& s = sides[i];
        s.buffer = tool_buffer(*images[i]);
        s.buffer.resize(std::max<size_t>(s.buffer.size(), static_cast<size_t>(length)), 0);
        s.fields = fields_of(decode(*images[i]));
        s.in_field.assign(s.buffer.size(), false);
        for (const auto& [key, f] : s.fields)
            for (long j = f.offset; j < f.offset + f.length; ++j) s.in_field[j] = true;
        if (ignore_board) {
            try {
                s.covered = extract_coverage(s.buffer, length);
            } catch (NotComparable&) {
                throw NotComparable{i};
            }
        }
    }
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

    if (!ignore_board && a.size() != b.size())
        result.differences.push_back({"size", FieldValue{0, std::to_string(a.size()) + " bytes"},
                                      FieldValue{0, std::to_string(b.size()) + " bytes"}});
    std::map<std::string, int> order;
    std::vector<std::string> keys;
    for (const Side& s : sides)
        for (const auto& [key, f] : s.fields)
            if (order.emplace(key, 0).second) keys.push_back(key);
    std::stable_sort(keys.begin(), keys.end(), [&](const std::string& x, const std::string& y) {
        auto at = [&](const std::string& k) {
            auto it = sides[0].fields.find(k);
            return it != sides[0].fields.end() ? it->second.offset : sides[1].fields.at(k).offset;
        };
        return at(x) < at(y);
    });
    for (const std::string& key : keys) {
        const auto fa = sides[0].fields.find(key);
        const auto fb = sides[1].fields.find(key);
        const bool in_a = fa != sides[0].fields.end(), in_b = fb != sides[1].fields.end();
        if (in_a && in_b &&
            field_bytes(sides[0], fa->second, ignore_board) ==
                field_bytes(sides[1], fb->second, ignore_board))
            continue;
        if (ignore_board && (!in_a || field_bytes(sides[0], fa->second, true).empty()) &&
            (!in_b || field_bytes(sides[1], fb->second, true).empty()))
            continue;
        Difference d{key, std::nullopt, std::nullopt};
        if (in_a) d.a = FieldValue{fa->second.offset, fa->second.value};
        if (in_b) d.b = FieldValue{fb->second.offset, fb->second.value};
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
            return FieldValue{i, keyword_text(Bytes(s.buffer.begin() + i, s.buffer.begin() + j))};
        };
        result.differences.push_back(
            {"bytes " + hex(i, 2) + "-" + hex(j - 1, 2), bytes_of(sides[0]), bytes_of(sides[1])});
        i = j;
    }
    if (result.differences.empty())
        result.differences.push_back({"verification extract", std::nullopt, std::nullopt});
    return result;
}

}  // namespace tv::talvoimg
