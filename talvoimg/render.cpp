// Text and JSON forms of the decoded image and of a diff. Offsets and
// register values are hexadecimal in the text form and plain numbers in
// JSON; MAC addresses are "02:5f:3c:11:22:33" in both.
#include "talvoimg/render.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace tv::talvoimg {
namespace {

using nlohmann::json;

std::string mac_text(const std::array<uint8_t, 6>& a) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    return text;
}

std::string keyword_value(const VpdKeyword& k, const VpdInfo& vpd) {
    if (k.name == "RV" && vpd.checksum && vpd.checksum->offset == k.offset + 3) {
        const VpdChecksum& c = *vpd.checksum;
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
        if (item.kind == "end") {
            out << "\n";
            continue;
        }
        out << "  length " << item.length;
        if (item.kind == "id-string") out << "  \"" << item.text << "\"";
        out << "\n";
        for (const VpdKeyword& k : item.keywords)
            out << "  " << hex(k.offset, 3) << "    " << k.name << "  " << k.data.size() << "  "
                << keyword_value(k, vpd) << "\n";
    }
}

void print_areas(std::ostream& out, const Decoded& d) {
    for (const ConfigArea& area : d.areas) {
        out << "Area \"" << area.id << "\" at " << hex(area.offset, 3);
        if (!area.header_found) out << " (no header; walked from the default offset)";
        if (!area.loaded) out << " (not loaded)";
        out << ":\n";
        for (const ConfigRecord& r : area.records) {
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
    bool any = false;
    for (const LoadedIds& ids : d.ids) {
        if (!ids.subsystem_vendor_id && !ids.subsystem_id) continue;
        any = true;
        out << "  subsystem vendor ID "
            << (ids.subsystem_vendor_id ? hex(*ids.subsystem_vendor_id, 4) : "not set")
            << ", subsystem ID " << (ids.subsystem_id ? hex(*ids.subsystem_id, 4) : "not set")
            << " (configuration mirror at " << hex(ids.mirror, 4) << ")\n";
    }
    if (!any) out << "  subsystem IDs: not set by the image\n";
}

json optional_number(const std::optional<uint16_t>& v) {
    return v ? json(*v) : json(nullptr);
}

json field_json(const std::optional<FieldValue>& v) {
    if (!v) return nullptr;
    return {{"offset", v->offset}, {"value", v->value}};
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
    for (const Stretch& s : d.unused)
        out << "  " << hex(s.offset, 3) << "-" << hex(s.offset + s.length - 1, 3) << "  "
            << s.length << " bytes  " << s.kind << "\n";
    if (d.unused.empty()) out << "  none\n";
    if (!d.problems.empty()) out << "Problems:\n";
    for (const Problem& p : d.problems)
        out << "  offset " << hex(p.offset, 2) << ": " << p.text << "\n";
}

void print_show_json(std::ostream& out, const std::string& file, const Decoded& d) {
    json items = json::array();
    for (const VpdItem& item : d.vpd.items) {
        json j = {{"offset", item.offset},
                  {"tag", item.tag},
                  {"kind", item.kind},
                  {"length", item.length}};
        if (item.kind == "id-string") j["text"] = item.text;
        if (item.kind == "vpd-r" || item.kind == "vpd-w") {
            json keywords = json::array();
            for (const VpdKeyword& k : item.keywords)
                keywords.push_back({{"offset", k.offset},
                                    {"name", k.name},
                                    {"length", k.data.size()},
                                    {"value", keyword_text(k.data)},
                                    {"bytes", k.data}});
            j["keywords"] = keywords;
        }
        items.push_back(j);
    }
    json vpd = {{"present", d.vpd.present}, {"items", items}, {"checksum", nullptr}};
    if (d.vpd.checksum)
        vpd["checksum"] = {{"offset", d.vpd.checksum->offset},
                           {"stored", d.vpd.checksum->stored},
                           {"computed", d.vpd.checksum->computed},
                           {"ok", d.vpd.checksum->ok()}};
    json areas = json::array();
    for (const ConfigArea& area : d.areas) {
        json records = json::array();
        for (const ConfigRecord& r : area.records)
            records.push_back({{"offset", r.offset},
                               {"control", r.control},
                               {"register", r.address},
                               {"value", r.value},
                               {"name", r.name.empty() ? json(nullptr) : json(r.name)}});
        areas.push_back({{"id", area.id},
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
        ids.push_back({{"mirror", i.mirror},
                       {"subsystem_vendor_id", optional_number(i.subsystem_vendor_id)},
                       {"subsystem_id", optional_number(i.subsystem_id)}});
    json unused = json::array();
    for (const Stretch& s : d.unused)
        unused.push_back({{"offset", s.offset}, {"length", s.length}, {"kind", s.kind}});
    json problems = json::array();
    for (const Problem& p : d.problems)
        problems.push_back({{"offset", p.offset}, {"text", p.text}});
    json doc = {{"file", file},
                {"size", d.size},
                {"vpd", vpd},
                {"areas", areas},
                {"loader", {{"mac_addresses", macs}, {"subsystem_ids", ids}}},
                {"unused", unused},
                {"problems", problems}};
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

void print_diff(std::ostream& out, const DiffResult& r) {
    for (const Difference& d : r.differences) {
        if (!d.a && !d.b) {
            out << d.field << ": differs\n";
            continue;
        }
        auto side = [](const std::optional<FieldValue>& v) {
            return v ? v->value + " (at " + hex(v->offset, 2) + ")" : std::string("absent");
        };
        out << d.field << ": " << side(d.a) << " | " << side(d.b) << "\n";
    }
}

void print_diff_json(std::ostream& out, const std::string& a, const std::string& b,
                     bool ignore_board, const DiffResult& r) {
    json differences = json::array();
    for (const Difference& d : r.differences)
        differences.push_back({{"field", d.field}, {"a", field_json(d.a)}, {"b", field_json(d.b)}});
    json doc = {{"a", a},
                {"b", b},
                {"ignore_board", ignore_board},
                {"equal", r.equal},
                {"differences", differences}};
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace tv::talvoimg
