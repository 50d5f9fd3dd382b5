// Text and JSON forms of the decoded image and of a diff. Offsets and
// register values are hexadecimal in the text form and plain numbers in
// JSON; MAC addresses are "02:5f:3c:11:22:33" in both.
#include "talvoimg/render.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace tv::talvoimg {
namespace {

using nlohmann::json;

// The version of the JSON documents' layout (docs/talvoimg.1); raised when a
// key changes its meaning or goes away.
constexpr int kJsonSchema = 1;

// Six pairs of hex digits and five colons make 17 characters, and the terminating zero fills the
// 18th. A different byte count or separator needs another buffer size.
std::string mac_text(const std::array<uint8_t, 6>& a) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    return text;
}

// Explains the checksum for the RV keyword whose data begins with it and quotes the data of any
// other keyword. A keyword's two name bytes and one length byte come before its data, so an RV at
// 0x40 matches a checksum at 0x43. An RV elsewhere falls through to the quoted text.
std::string keyword_value(const VpdKeyword& k, const VpdInfo& vpd) {
    if (k.name == "RV" && vpd.checksum && vpd.checksum->offset == k.offset + 3) {
        const VpdChecksum& c = *vpd.checksum;
        // The checksum takes the first data byte and the rest count as reserved: 20 data bytes
        // give "19 reserved bytes". The subtraction is unsigned, so it relies on the data holding
        // at least the checksum byte.
        return "checksum " + hex(c.stored, 2) + ", computed " + hex(c.computed, 2) + ": " +
               (c.ok() ? "ok" : "wrong") + ", " + std::to_string(k.data.size() - 1) +
               " reserved bytes";
    }
    return quoted(keyword_text(k.data));
}

void print_vpd(std::ostream& out, const VpdInfo& vpd) {
    if (!vpd.present) {
        out << "VPD: none (the first 8 bytes are all 0x00 or 0xFF)\n";
        return;
    }
    out << "VPD:\n";
    for (const VpdItem& item : vpd.items) {
        out << "  " << hex(item.offset, 3) << "  " << item.kind;
        // The end item is printed by offset and kind alone, without a length.
        if (item.kind == "end") {
            out << "\n";
            continue;
        }
        out << "  length " << item.length;
        if (item.kind == "id-string") out << "  " << quoted(printable(item.text));
        out << "\n";
        // No test of the kind is needed here: an item without keywords adds no lines.
        for (const VpdKeyword& k : item.keywords)
            out << "  " << hex(k.offset, 3) << "    " << printable(k.name) << "  " << k.data.size()
                << "  " << keyword_value(k, vpd) << "\n";
    }
}

void print_areas(std::ostream& out, const Decoded& d) {
    for (const ConfigArea& area : d.areas) {
        // The two notes that follow are independent, so an area may carry both, one or none.
        out << "Area \"" << area.id << "\" at " << hex(area.offset, 3);
        if (!area.header_found) out << " (no header; walked from the default offset)";
        if (!area.loaded) out << " (not loaded)";
        out << ":\n";
        for (const ConfigRecord& r : area.records) {
            // With a three-digit offset the formatted text is 50 characters, so it fits with its
            // terminating zero. The name has no fixed length and therefore goes to the stream
            // directly, not through this buffer.
            char line[64];
            std::snprintf(line, sizeof line, "  0x%03lx  control 0x%02x  register 0x%04x  0x%08x",
                          r.offset, r.control, r.address, r.value);
            out << line;
            if (!r.name.empty()) out << "  " << r.name;
            out << "\n";
        }
        if (area.records.empty()) out << "  no records\n";
    }
}

void print_loader(std::ostream& out, const Decoded& d) {
    out << "The configuration loader sets:\n";
    for (const LoadedMac& m : d.macs)
        out << "  MAC address " << m.index << ": "
            << (m.address ? mac_text(*m.address) : "not set by the image") << "\n";
    // Remembers whether some mirror had an ID to show, so that the "not set" line comes once for
    // the whole image and not once per mirror.
    bool any = false;
    for (const LoadedIds& ids : d.ids) {
        // The test is on the optional, not on the number: an ID of 0 counts as set and is printed.
        // A mirror with just one of the two IDs still gets its line, with "not set" for the other.
        if (!ids.subsystem_vendor_id && !ids.subsystem_id) continue;
        any = true;
        out << "  subsystem vendor ID "
            << (ids.subsystem_vendor_id ? hex(*ids.subsystem_vendor_id, 4) : "not set")
            << ", subsystem ID " << (ids.subsystem_id ? hex(*ids.subsystem_id, 4) : "not set")
            << " (configuration mirror at " << hex(ids.mirror, 4) << ")\n";
    }
    if (!any) out << "  subsystem IDs: not set by the image\n";
    for (const LoaderRisk& r : d.risks) {
        out << "  " << hex(r.offset, 3) << "  register " << hex(r.address, 4) << ": " << r.text;
        // A skipped record gets no mirror in the text, and print_show_json writes null for it in
        // the same case.
        if (r.kind != "skipped") out << " (configuration mirror at " << hex(r.mirror, 4) << ")";
        if (r.kind == "ids")
            out << (r.known ? ": a pair the tool supports" : ": not a pair the tool looks for");
        if (r.kind == "skipped") out << ": skipped by the loader";
        out << "\n";
    }
}

// Absent becomes null, so a reader can tell it from an ID of 0, which is written as a hex string.
json optional_id(const std::optional<uint16_t>& v) {
    return v ? json(hex(*v, 4)) : json(nullptr);
}

// An ending: the error code, 0 for success, null when it depends on the address.
json ending_json(int code) {
    return code == kDependsOnAddress ? json(nullptr) : json(code);
}

void dump(std::ostream& out, const json& doc) {
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

// One side of a difference. A side that lacks the field is null, so the "a" and "b" keys exist in
// every entry.
json field_json(const std::optional<FieldValue>& v) {
    if (!v) return nullptr;
    return {{"offset", v->offset}, {"value", v->value}, {"bytes", v->bytes}};
}

}  // namespace

std::string finding_line(const Finding& f) {
    return "offset " + hex(f.offset, 2) + ": " + f.text;
}

void print_show(std::ostream& out, const std::string& file, const Decoded& d) {
    out << file << ": " << d.size << " bytes\n";
    print_vpd(out, d.vpd);
    print_areas(out, d);
    print_loader(out, d);
    out << "Unused stretches:\n";
    // The end shown is the last byte of the stretch, not the one after it: offset 0x100 with 16
    // bytes prints as 0x100-0x10f. This needs a length of at least 1.
    for (const Stretch& s : d.unused)
        out << "  " << hex(s.offset, 3) << "-" << hex(s.offset + s.length - 1, 3) << "  "
            << s.length << " bytes  " << s.kind << "\n";
    if (d.unused.empty()) out << "  none\n";
    // Unlike the unused stretches, problems get no heading when there are none.
    if (!d.problems.empty()) out << "Problems:\n";
    for (const Problem& p : d.problems)
        out << "  offset " << hex(p.offset, 2) << ": " << p.text << "\n";
}

// Builds each part as its own array and joins them at the end. Offsets and lengths are numbers;
// tags, register addresses, register values and IDs are hex strings with a fixed digit count
// passed to hex.
void print_show_json(std::ostream& out, const std::string& file, const Decoded& d) {
    json items = json::array();
    for (const VpdItem& item : d.vpd.items) {
        json j = {{"offset", item.offset},
                  {"tag", hex(item.tag, 2)},
                  {"kind", item.kind},
                  {"length", item.length}};
        // The printable form is for reading; "bytes" carries the content itself, for programs that
        // need it exactly.
        if (item.kind == "id-string") {
            j["text"] = printable(item.text);
            j["bytes"] = hex_bytes(Bytes(item.text.begin(), item.text.end()));
        }
        // The "keywords" key belongs to these two kinds alone. An empty array means a block
        // without keywords, a missing key an item of another kind.
        if (item.kind == "vpd-r" || item.kind == "vpd-w") {
            json keywords = json::array();
            // The RV keyword is treated like the others here, since the checksum has its own
            // object under "vpd". The name is given twice because its bytes need not be printable.
            for (const VpdKeyword& k : item.keywords)
                keywords.push_back({{"offset", k.offset},
                                    {"name", printable(k.name)},
                                    {"name_bytes", hex_bytes(Bytes(k.name.begin(), k.name.end()))},
                                    {"length", k.data.size()},
                                    {"value", keyword_text(k.data)},
                                    {"bytes", hex_bytes(k.data)}});
            j["keywords"] = keywords;
        }
        items.push_back(j);
    }
    // The checksum starts as null and is replaced below when one was found, so the key is present
    // either way.
    json vpd = {{"present", d.vpd.present}, {"items", items}, {"checksum", nullptr}};
    if (d.vpd.checksum)
        vpd["checksum"] = {{"offset", d.vpd.checksum->offset},
                           {"stored", hex(d.vpd.checksum->stored, 2)},
                           {"computed", hex(d.vpd.checksum->computed, 2)},
                           {"ok", d.vpd.checksum->ok()}};
    json areas = json::array();
    for (const ConfigArea& area : d.areas) {
        json records = json::array();
        for (const ConfigRecord& r : area.records)
            records.push_back({{"offset", r.offset},
                               {"control", hex(r.control, 2)},
                               {"register", hex(r.address, 4)},
                               {"value", hex(r.value, 8)},
                               {"name", r.name.empty() ? json(nullptr) : json(r.name)}});
        areas.push_back({{"id", printable(area.id)},
                         {"offset", area.offset},
                         {"header_found", area.header_found},
                         {"loaded", area.loaded},
                         {"records", records}});
    }
    json macs = json::array();
    for (const LoadedMac& m : d.macs)
        macs.push_back({{"index", m.index},
                        {"address", m.address ? json(mac_text(*m.address)) : json(nullptr)}});
    json ids = json::array();
    for (const LoadedIds& i : d.ids)
        ids.push_back({{"mirror", hex(i.mirror, 4)},
                       {"subsystem_vendor_id", optional_id(i.subsystem_vendor_id)},
                       {"subsystem_id", optional_id(i.subsystem_id)}});
    // Keys that do not apply to a kind are null, not left out: "mirror" for a skipped record,
    // "supported" for anything but an "ids" record.
    json risks = json::array();
    for (const LoaderRisk& r : d.risks)
        risks.push_back({{"offset", r.offset},
                         {"register", hex(r.address, 4)},
                         {"mirror", r.kind == "skipped" ? json(nullptr) : json(hex(r.mirror, 4))},
                         {"kind", r.kind},
                         {"text", r.text},
                         {"supported", r.kind == "ids" ? json(r.known) : json(nullptr)}});
    json unused = json::array();
    for (const Stretch& s : d.unused)
        unused.push_back({{"offset", s.offset}, {"length", s.length}, {"kind", s.kind}});
    json problems = json::array();
    for (const Problem& p : d.problems)
        problems.push_back({{"offset", p.offset}, {"text", p.text}});
    // The "records" under "loader" are the risks, not the register records, which sit inside their
    // areas. The json type sorts object keys by name, so the order written here is not the order
    // printed.
    json doc = {{"schema", kJsonSchema},
                {"file", file},
                {"size", d.size},
                {"vpd", vpd},
                {"areas", areas},
                {"loader", {{"mac_addresses", macs}, {"subsystem_ids", ids}, {"records", risks}}},
                {"unused", unused},
                {"problems", problems}};
    dump(out, doc);
}

// An image without findings prints nothing at all.
void print_check(std::ostream& out, const std::string& file, const CheckReport& r) {
    for (const Finding& f : r.findings) out << file << ": " << finding_line(f) << "\n";
}

void print_check_json(std::ostream& out, const std::string& file, const CheckReport& r) {
    json findings = json::array();
    for (const Finding& f : r.findings) {
        // Made an object explicitly, so that a finding without endings prints {} and not null; the
        // arrays are set up with json::array() for the same reason.
        json endings = json::object();
        // The index doubles as the Command value, so kCommandCount must match the enum. The test
        // asks whether the finding names an ending for the command: an ending of 0 is written, an
        // unset one is left out.
        for (int i = 0; i < kCommandCount; ++i)
            if (f.endings[i])
                endings[command_name(static_cast<Command>(i))] = ending_json(*f.endings[i]);
        json not_reached = json::array();
        for (Command c : f.not_reached) not_reached.push_back(command_name(c));
        findings.push_back({{"rule", f.rule},
                            {"offset", f.offset},
                            {"text", f.text},
                            {"endings", endings},
                            {"not_reached", not_reached}});
    }
    // The report's own endings list every command, unlike those of a single finding.
    json endings = json::object();
    for (int i = 0; i < kCommandCount; ++i)
        endings[command_name(static_cast<Command>(i))] = ending_json(r.endings[i]);
    // "passed" depends on the findings alone, not on the endings.
    json doc = {{"schema", kJsonSchema},        {"file", file},
                {"eeprom_size", r.eeprom_size}, {"passed", r.findings.empty()},
                {"endings", endings},           {"findings", findings}};
    dump(out, doc);
}

void print_diff(std::ostream& out, const DiffResult& r) {
    for (const Difference& d : r.differences) {
        // With a value on neither side there is nothing to set against each other, so the field is
        // just named.
        if (!d.a && !d.b) {
            out << d.field << ": differs\n";
            continue;
        }
        // A MAC address names its records once, behind both values.
        const bool plain = d.where.empty();
        // Both returns must have the same type for the lambda to compile, hence the explicit
        // std::string. A field missing from the second image prints as its value "(at 0x4a) |
        // absent".
        auto side = [plain](const std::optional<FieldValue>& v) {
            if (!v) return std::string("absent");
            return plain ? v->display + " (at " + hex(v->offset, 2) + ")" : v->display;
        };
        out << d.field << ": " << side(d.a) << " | " << side(d.b);
        if (!plain) out << " " << d.where;
        out << "\n";
    }
}

void print_diff_json(std::ostream& out, const std::string& a, const std::string& b,
                     bool ignore_board, const DiffResult& r) {
    json differences = json::array();
    for (const Difference& d : r.differences) {
        // The double braces make an object with one key; a single pair would become an array of
        // two strings. The parts added below depend on what the difference is about.
        json key = {{"kind", d.key.kind}};
        if (!d.key.item.empty()) key["item"] = d.key.item;
        if (!d.key.keyword.empty()) key["keyword"] = d.key.keyword;
        if (!d.key.area.empty()) key["area"] = d.key.area;
        // Tested as an optional, so register 0 is still written.
        if (d.key.reg) key["register"] = hex(*d.key.reg, 4);
        // For a MAC address the index is part of its identity and is written whatever its value.
        // For other kinds it counts repeats: the second gives "occurrence": 2, while the first has
        // no such key, which readers must take as 1.
        if (d.key.kind == "mac-address") {
            key["index"] = d.key.index;
            key["copy"] = d.key.copy;
        } else if (d.key.index > 1) {
            key["occurrence"] = d.key.index;
        }
        if (d.key.kind == "bytes") {
            key["offset"] = d.key.offset;
            key["length"] = d.key.length;
        }
        differences.push_back(
            {{"field", d.field}, {"key", key}, {"a", field_json(d.a)}, {"b", field_json(d.b)}});
    }
    // "ignore_board" merely repeats the caller's choice; the differences and "equal" are taken
    // from the result as they stand.
    json doc = {{"schema", kJsonSchema},        {"a", a},           {"b", b},
                {"ignore_board", ignore_board}, {"equal", r.equal}, {"differences", differences}};
    dump(out, doc);
}

}  // namespace tv::talvoimg
