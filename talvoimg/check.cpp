// The rules of `talvoimg check`, judged on the tool's own view of the image
// (tool_view.h) and with the image library's own tests: the file fits the
// EEPROM, the VPD is one the keyword scan accepts, SN has the 13 bytes the
// patch needs and its tail lies in the VPD area, RV is there with a checksum
// byte in the VPD area and the checksum is right, SN stands before RV, the
// verification extract can be built, at least one MAC record is there and
// none of them inside the VPD area, the VPD holds no item the tool reads
// differently from other readers, and the loader's records leave the IDs by
// which the tool finds the board alone.
//
// Each finding names the ending of each command it causes. The rules are
// taken in the order the commands meet them, and a command's ending belongs
// to the first finding that causes it: the findings behind it that would end
// that command too say "not reached" for it, and once a finding ends every
// command (a file longer than the EEPROM) every finding behind it is "not
// reached". The endings of -P -M and -c are those predict() works out with
// the tool's own code; where a MAC record lies in the VPD area, what the MAC
// patch writes there decides, and that finding takes the endings it changes.
#include "talvoimg/check.h"

#include <cstdio>

#include "image/layout.h"
#include "talvoimg/layout.h"
#include "talvoimg/tool_view.h"

namespace tv::talvoimg {
namespace {

constexpr int kVpdFault = 67;       // the scan's faults, RV missing, bytes out of the area
constexpr int kSnWrongLength = 68;  // the patch's SN length check
constexpr int kNotComparable = 17;  // -c with an extract that cannot be built
constexpr int kRawFileTooLong = 34;
constexpr int kNoAdapter = 40;  // the tool finds no adapter

constexpr Command kFileCommands[] = {Command::program, Command::program_mac, Command::compare,
                                     Command::verify};

std::string error_code(int c) {
    if (c == kDependsOnAddress) return "an ending that depends on the address";
    char text[16];
    std::snprintf(text, sizeof text, "ERROR %03d", c);
    return text;
}

// "-P -M and -c", "-P, -P -M, -c and -V".
std::string command_list(const std::vector<Command>& commands) {
    std::string text;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (i > 0) text += i + 1 == commands.size() ? " and " : ", ";
        text += commands[i] == Command::next_run ? "the next run" : command_name(commands[i]);
    }
    return text;
}

// The consequence of the endings a finding causes: "-P -M and -c would end
// with ERROR 067", "-P -M would end with ERROR 068, -c with ERROR 017".
std::string consequence(const Claims& claims) {
    std::vector<std::pair<int, std::vector<Command>>> groups;  // by code, in command order
    for (int i = 0; i < kCommandCount; ++i) {
        if (!claims[i]) continue;
        const auto c = static_cast<Command>(i);
        bool placed = false;
        for (auto& g : groups)
            if (g.first == *claims[i]) {
                g.second.push_back(c);
                placed = true;
            }
        if (!placed) groups.push_back({*claims[i], {c}});
    }
    std::string text;
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& [code, commands] = groups[i];
        if (i == 0) {
            text = command_list(commands) + " would end with " + error_code(code);
        } else {
            text += ", " + command_list(commands) + " with " + error_code(code);
        }
    }
    return text;
}

// A finding before its endings are settled.
struct Draft {
    long offset;
    std::string rule;
    std::string what;   // the problem
    std::string note;   // what it means when it ends nothing
    std::string cause;  // how "not reached" names it: "the SN problem"
    Claims wants{};     // the endings it would cause if nothing ended first
    Claims endings{};
    std::vector<Command> not_reached;
    int blocked_by = -1;  // the draft that ends every command before it
    bool no_address = false;
};

struct Checker {
    const Bytes& buffer;
    long length;
    long size;
    Endings predicted;
    std::vector<Draft> drafts;
    int owner[kCommandCount] = {-1, -1, -1, -1, -1};
    bool compare_explained = false;  // a finding already says -c would fail

    Draft& add(long offset, std::string rule, std::string what, std::string cause = "",
               std::string note = "") {
        drafts.push_back({offset,
                          std::move(rule),
                          std::move(what),
                          std::move(note),
                          std::move(cause),
                          {},
                          {},
                          {},
                          -1});
        return drafts.back();
    }
    static void want(Draft& d, Command c, int code) {
        if (code != 0) d.wants[static_cast<int>(c)] = code;
    }
    // VPD rules: -P -M and -c.
    Draft& vpd(long offset, std::string rule, std::string what, int patch, int compare,
               std::string cause = "") {
        Draft& d = add(offset, std::move(rule), std::move(what), std::move(cause));
        want(d, Command::program_mac, patch);
        want(d, Command::compare, compare);
        if (compare != 0) compare_explained = true;
        return d;
    }

    std::string scan_error(const KeySearch& k) {
        return k.error + " (byte " + hex(buffer[k.error_offset], 2) + ")";
    }

    // The keyword rules in the order the patch and the extract meet them:
    // the SN search (both), the SN's length and place (both), the RV search
    // (the patch only behind a usable SN, the extract always), RV's checksum
    // byte, the order of SN and RV (the extract only), the checksum's value.
    void keywords() {
        const KeySearch sn = find_vpd_key(buffer, "SN");
        if (sn.code != 0) {
            vpd(sn.error_offset, "vpd-scan", scan_error(sn), kVpdFault, kVpdFault);
            return;
        }
        const char* sn_cause = "the SN problem";
        if (sn.offset < 0) {
            add(0, "no-sn", "no SN keyword", "",
                "-P -M leaves the serial number and the checksum as they are");
        } else if (buffer[sn.offset + 2] != kSnLength) {
            vpd(sn.offset, "sn-length",
                "SN has " + std::to_string(buffer[sn.offset + 2]) + " bytes", kSnWrongLength,
                kNotComparable, sn_cause);
        } else if (!image::sn_tail_in_area(static_cast<int>(sn.offset))) {
            vpd(sn.offset, "sn-tail",
                "SN's serial-number tail runs past offset " + std::to_string(kVpdAreaEnd),
                kVpdFault, kNotComparable, sn_cause);
        }
        // The patch searches RV only behind an SN; the extract always does.
        const int patch = sn.offset >= 0 ? kVpdFault : 0;
        const KeySearch rv = find_vpd_key(buffer, "RV");
        if (rv.code != 0) {
            vpd(rv.error_offset, "vpd-scan", scan_error(rv), patch, kVpdFault);
            return;
        }
        if (rv.offset < 0) {
            vpd(0, "no-rv", "no RV keyword", patch, kNotComparable);
            return;
        }
        if (!image::rv_checksum_in_area(buffer.data(), static_cast<int>(rv.offset))) {
            vpd(rv.offset, "rv-checksum-byte",
                buffer[rv.offset + 2] == 0 ? "RV has no room for its checksum"
                                           : "RV's checksum byte lies past offset 127",
                patch, kNotComparable);
            return;
        }
        if (sn.offset > rv.offset)
            vpd(sn.offset, "sn-behind-rv", "SN stands behind RV (offset " + hex(rv.offset, 2) + ")",
                0, kNotComparable);
        const long at = rv.offset + kKeywordHeader;
        const uint8_t right = image::vpd_checksum(buffer.data(), static_cast<int>(at));
        if (buffer[at] != right)
            add(at, "vpd-checksum",
                "RV checksum " + hex(buffer[at], 2) + ", " + hex(right, 2) + " is right", "",
                "-P without -M programs a VPD that does not add up to 0");
    }

    // What the tool's scan reads differently from other readers of the VPD,
    // or not at all: decoded items the keyword rules do not cover.
    void structure(const VpdInfo& vpd) {
        int id_strings = 0, vpd_rs = 0, sns = 0;
        bool vpd_w_seen = false;
        for (const VpdItem& item : vpd.items) {
            if (item.kind == "end") break;
            const long end = item.offset + kLargeHeader + item.length;
            if (item.offset < kVpdAreaEnd && end > kVpdAreaEnd && item.kind != "vpd-r")
                add(item.offset, "item-past-vpd-area",
                    item.kind + " runs past offset " + std::to_string(kVpdAreaEnd), "",
                    "the tool reads no tag behind it, so the items there are never searched");
            if (item.kind == "id-string" && ++id_strings == 2)
                add(item.offset, "second-id-string", "a second identifier string", "",
                    "harmless: the tool steps over it");
            if (item.kind == "vpd-w") vpd_w_seen = true;
            if (item.kind != "vpd-r") continue;
            if (vpd_w_seen && item.offset >= kVpdAreaEnd)
                add(item.offset, "vpd-w-before-vpd-r", "VPD-W stands before VPD-R", "",
                    "the VPD-R lies behind offset 127, where the tool reads no tag");
            if (++vpd_rs == 2)
                add(item.offset, "second-vpd-r", "a second VPD-R item", "",
                    item.offset < kVpdAreaEnd
                        ? "harmless: the tool searches it too, behind the first"
                        : "harmless: it lies behind offset 127, where the tool reads no tag");
            bool rv_seen = false;
            for (const VpdKeyword& k : item.keywords) {
                if (k.name == "SN" && ++sns == 2)
                    add(k.offset, "duplicate-sn", "a second SN keyword", "",
                        "-P -M writes the serial-number tail only into the first");
                if (rv_seen && k.name != "SN") {  // an SN there has its own finding
                    add(k.offset, "rv-not-last", "keyword " + printable(k.name) + " behind RV", "",
                        "harmless for the tool, which copies it into the extract; the checksum "
                        "does not cover it");
                    break;
                }
                rv_seen = rv_seen || k.name == "RV";
            }
        }
    }

    // The loader's records that change how the tool finds the board.
    void loader(const Decoded& d) {
        for (const LoaderRisk& r : d.risks) {
            const std::string where = "record for register " + hex(r.address, 4);
            const std::string family =
                r.mirror == kMirrorHigh ? "chips above B2h" : "chips up to B2h";
            const std::string mirror =
                " (configuration mirror at " + hex(r.mirror, 4) + ", " + family + ")";
            if (r.kind == "ids" && r.known) {
                add(r.offset, "board-ids", where + " sets the " + r.text + mirror, "",
                    "harmless: a pair the tool supports");
            } else if (r.kind == "ids") {
                Draft& f =
                    add(r.offset, "board-ids",
                        where + " sets the " + r.text + mirror + ", IDs the tool does not look for",
                        "the ID record");
                for (Command c : {Command::compare, Command::verify, Command::next_run})
                    want(f, c, kNoAdapter);
            } else if (r.kind == "skipped") {
                add(r.offset, "loader-register", where + " writes " + r.text, "",
                    "harmless: the loader skips records for the registers it works through");
            } else {
                add(r.offset, r.kind == "bar" ? "bar" : "command-register",
                    where + " writes " + r.text + mirror, "",
                    "the firmware sets it after the loader at power-on and the tool after a "
                    "reload, so the value does not stay");
            }
        }
    }

    // A MAC record in the VPD area: the MAC patch writes the address into
    // VPD bytes before the VPD patch reads them. Takes the endings of -P -M
    // and -c that the rules before it did not foresee.
    void mac_in_vpd(long slot, bool first) {
        Draft& f = add(slot, "mac-record-in-vpd",
                       "MAC record inside the VPD area; -P -M and -M write each board's address "
                       "into VPD bytes");
        if (!first) return;
        for (Command c : {Command::program_mac, Command::compare}) {
            const int got = ending(predicted, c);
            std::optional<int> foreseen;
            for (const Draft& d : drafts)
                if (&d != &f && d.wants[static_cast<int>(c)]) {
                    foreseen = d.wants[static_cast<int>(c)];
                    break;
                }
            if (got == foreseen.value_or(0)) continue;
            for (Draft& d : drafts) d.wants[static_cast<int>(c)].reset();
            want(f, c, got);
        }
    }

    // Gives each command's ending to the first draft that wants it.
    void settle() {
        int every = -1;  // the draft that ends every command that reads the file
        for (size_t i = 0; i < drafts.size(); ++i) {
            Draft& d = drafts[i];
            if (every >= 0) {
                d.blocked_by = every;
                continue;
            }
            for (int c = 0; c < kCommandCount; ++c) {
                if (!d.wants[c]) continue;
                if (owner[c] < 0) {
                    owner[c] = static_cast<int>(i);
                    d.endings[c] = d.wants[c];
                } else {
                    d.not_reached.push_back(static_cast<Command>(c));
                }
            }
            bool all = true;
            for (Command c : kFileCommands) all = all && d.endings[static_cast<int>(c)];
            if (all) every = static_cast<int>(i);
        }
    }

    Finding finish(const Draft& d) const {
        std::string text = d.what;
        if (d.blocked_by >= 0) {
            text += "; not reached: " + drafts[d.blocked_by].cause + " ends every command first";
        } else {
            bool any = false;
            for (const auto& e : d.endings) any = any || e.has_value();
            if (any) text += "; " + consequence(d.endings);
            if (!d.not_reached.empty()) {
                const std::string cause =
                    drafts[owner[static_cast<int>(d.not_reached.front())]].cause;
                text += "; not reached: " + (cause.empty() ? "an earlier problem" : cause) +
                        " ends " + command_list(d.not_reached) + " first";
            }
            if (!any && d.not_reached.empty() && !d.note.empty()) text += "; " + d.note;
        }
        Finding f{d.offset, text, d.rule, d.endings, d.not_reached, d.no_address};
        if (d.blocked_by >= 0)
            for (int c = 0; c < kCommandCount; ++c)
                if (d.wants[c]) f.not_reached.push_back(static_cast<Command>(c));
        return f;
    }
};

}  // namespace

bool Finding::ends_a_command() const {
    for (const auto& e : endings)
        if (e) return true;
    return false;
}

long eeprom_size_for(const Bytes& image, long eeprom_size) {
    if (eeprom_size > 0) return eeprom_size;
    for (long size : kEepromSizes)
        if (static_cast<long>(image.size()) <= size) return size;
    return kEepromMax;
}

CheckReport check_report(const Bytes& image, long eeprom_size) {
    const long size = eeprom_size_for(image, eeprom_size);
    const long length = static_cast<long>(image.size());
    const Bytes buffer = tool_buffer(image);
    Checker c{buffer, length, size, predict(image, size), {}};
    if (length > size) {
        Draft& d = c.add(
            size, "file-too-long",
            "image has " + std::to_string(length) + " bytes, the EEPROM " + std::to_string(size),
            "the file's length");
        for (Command cmd : kFileCommands) Checker::want(d, cmd, kRawFileTooLong);
    }
    const Decoded decoded = decode(image);
    // The runs behind -P meet a board that vanished before anything else.
    c.loader(decoded);
    if (!has_vpd(buffer))
        c.add(0, "no-vpd", "no VPD (the first 8 bytes are all 0x00 or 0xFF)", "",
              "-P -M writes no serial number");
    else
        c.keywords();
    Bytes extract;
    if (!c.compare_explained && !verification_extract(buffer, size, extract))
        c.vpd(0, "no-extract",
              "the verification extract cannot be built (longer than " +
                  std::to_string(2 * kEepromMax) + " bytes)",
              0, kNotComparable);
    const std::vector<long> slots = mac_record_slots(buffer, length);
    if (slots.empty())
        c.add(kConfDefault, "no-mac-record", "no MAC record", "",
              "-P -M and -M give the board no MAC address")
            .no_address = true;
    if (has_vpd(buffer)) {
        c.structure(decoded.vpd);
        bool first = true;
        for (long slot : slots)
            if (slot < kVpdAreaEnd) {
                c.mac_in_vpd(slot, first);
                first = false;
            }
    }
    c.settle();

    CheckReport report;
    report.eeprom_size = size;
    for (const Draft& d : c.drafts) report.findings.push_back(c.finish(d));
    for (const Finding& f : report.findings)
        for (int i = 0; i < kCommandCount; ++i)
            if (f.endings[i]) report.endings[i] = *f.endings[i];
    return report;
}

std::vector<Finding> check_image(const Bytes& image, long eeprom_size) {
    return check_report(image, eeprom_size).findings;
}

}  // namespace tv::talvoimg
