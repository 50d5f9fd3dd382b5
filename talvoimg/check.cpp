// The rules of `talvoimg check`, judged on the tool's own view of the image
// (tool_view.h) and with the image library's own tests: the file fits the
// EEPROM, the VPD is one the keyword scan accepts, SN has the 13 bytes the
// patch needs and its tail lies in the VPD area, RV is there with a checksum
// byte in the VPD area and the checksum is right, SN stands before RV, the
// verification extract can be built, and at least one MAC record is there,
// none of them inside the VPD area.
//
// Each finding says what the tool would do with the image, and names the
// ending that the patch of -P -M and the comparison -c actually meet: the
// rules are taken in the order those two meet them. One fault that breaks
// several rules is named once: a VPD that the scan refuses hides the
// keyword rules behind it, a wrong SN ends both paths (the RV rules behind
// it are still named, for once SN is mended), and the extract rule is
// reported on its own only when no earlier finding already explains why the
// comparison would fail.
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

// The text of a MAC record in the VPD area (offset first, as for all findings).
constexpr const char* kMacRecordInVpd =
    "MAC record inside the VPD area; -P -M and -M write the address into the VPD, "
    "so its keywords and checksum then depend on the address (ERROR 067 or 068 possible)";

// The consequence of one problem for the two paths of the tool that read the
// VPD: the patch of -P -M and the verification extract of -c. A code of 0
// leaves that path out. `hidden` marks a problem that neither path reaches
// because an earlier one (a wrong SN) ends both first.
std::string consequence(int patch_code, int compare_code, bool hidden = false) {
    if (hidden) return "not reached: the SN problem ends -P -M and -c first";
    auto code = [](int c) {
        char text[16];
        std::snprintf(text, sizeof text, "ERROR %03d", c);
        return std::string(text);
    };
    if (patch_code != 0 && patch_code == compare_code)
        return "-P -M and -c would end with " + code(patch_code);
    if (patch_code != 0 && compare_code != 0)
        return "-P -M would end with " + code(patch_code) + ", -c with " + code(compare_code);
    if (patch_code != 0) return "-P -M would end with " + code(patch_code);
    return "-c would end with " + code(compare_code);
}

struct Checker {
    const Bytes& buffer;
    std::vector<Finding> findings;
    bool compare_explained = false;  // a finding already says -c would fail

    void add(long offset, std::string text) { findings.push_back({offset, std::move(text)}); }

    // The keyword rules in the order the patch and the extract meet them:
    // the SN search (both), the SN's length and place (both), the RV search
    // (the patch only behind a usable SN, the extract always), RV's checksum
    // byte, the order of SN and RV (the extract only), the checksum's value.
    void keywords() {
        const KeySearch sn = find_vpd_key(buffer, "SN");
        if (sn.code != 0) {
            add(sn.error_offset, sn.error + " (byte " + hex(buffer[sn.error_offset], 2) + "); " +
                                     consequence(kVpdFault, kVpdFault));
            compare_explained = true;
            return;
        }
        bool hidden = false;  // a wrong SN ends both paths before RV
        if (sn.offset < 0) {
            add(0, "no SN keyword; -P -M leaves the serial number and the checksum as they are");
        } else if (buffer[sn.offset + 2] != kSnLength) {
            add(sn.offset, "SN has " + std::to_string(buffer[sn.offset + 2]) + " bytes; " +
                               consequence(kSnWrongLength, kNotComparable));
            hidden = true;
        } else if (!image::sn_tail_in_area(static_cast<int>(sn.offset))) {
            add(sn.offset, "SN's serial-number tail runs past offset " +
                               std::to_string(kVpdAreaEnd) + "; " +
                               consequence(kVpdFault, kNotComparable));
            hidden = true;
        }
        if (hidden) compare_explained = true;
        // The patch searches RV only behind an SN; the extract always does.
        const int patch = sn.offset >= 0 ? kVpdFault : 0;
        const KeySearch rv = find_vpd_key(buffer, "RV");
        if (rv.code != 0) {
            add(rv.error_offset, rv.error + " (byte " + hex(buffer[rv.error_offset], 2) + "); " +
                                     consequence(patch, kVpdFault, hidden));
            compare_explained = true;
            return;
        }
        if (rv.offset < 0) {
            add(0, "no RV keyword; " + consequence(patch, kNotComparable, hidden));
            compare_explained = true;
            return;
        }
        if (!image::rv_checksum_in_area(buffer.data(), static_cast<int>(rv.offset))) {
            add(rv.offset, std::string(buffer[rv.offset + 2] == 0
                                           ? "RV has no room for its checksum; "
                                           : "RV's checksum byte lies past offset 127; ") +
                               consequence(patch, kNotComparable, hidden));
            compare_explained = true;
            return;
        }
        if (sn.offset > rv.offset) {
            add(sn.offset, "SN stands behind RV (offset " + hex(rv.offset, 2) + "); " +
                               consequence(0, kNotComparable, hidden));
            compare_explained = true;
        }
        const long at = rv.offset + kKeywordHeader;
        const uint8_t right = image::vpd_checksum(buffer.data(), static_cast<int>(at));
        if (buffer[at] != right)
            add(at, "RV checksum " + hex(buffer[at], 2) + ", " + hex(right, 2) +
                        " is right; -P without -M programs a VPD that does not add up to 0");
    }
};

}  // namespace

long eeprom_size_for(const Bytes& image, long eeprom_size) {
    if (eeprom_size > 0) return eeprom_size;
    for (long size : kEepromSizes)
        if (static_cast<long>(image.size()) <= size) return size;
    return kEepromMax;
}

std::vector<Finding> check_image(const Bytes& image, long eeprom_size) {
    const long size = eeprom_size_for(image, eeprom_size);
    const long length = static_cast<long>(image.size());
    const Bytes buffer = tool_buffer(image);
    Checker c{buffer, {}};
    if (length > size)
        c.add(size, "image has " + std::to_string(length) + " bytes, the EEPROM " +
                        std::to_string(size) + "; -P would end with ERROR 034");
    if (!has_vpd(buffer))
        c.add(0, "no VPD (the first 8 bytes are all 0x00 or 0xFF); -P -M writes no serial number");
    else
        c.keywords();
    Bytes extract;
    if (!c.compare_explained && !verification_extract(buffer, size, extract))
        c.add(0, "the verification extract cannot be built (longer than " +
                     std::to_string(2 * kEepromMax) + " bytes); -c would end with ERROR 017");
    const std::vector<long> slots = mac_record_slots(buffer, length);
    if (slots.empty())
        c.add(kConfDefault, "no MAC record; -P -M and -M give the board no MAC address");
    // The MAC patch comes before the VPD patch: a record inside the VPD area
    // puts the new address into VPD bytes, so what the VPD patch then meets
    // depends on the address given.
    if (has_vpd(buffer))
        for (long slot : slots)
            if (slot < kVpdAreaEnd) c.add(slot, kMacRecordInVpd);
    return c.findings;
}

}  // namespace tv::talvoimg
