// The rules of `talvoimg check`, judged on the tool's own view of the image
// (tool_view.h): the file fits the EEPROM, the VPD is one the keyword scan
// accepts, SN has the 13 bytes the patch needs, RV is there with room for
// its checksum and the checksum is right, SN stands before RV, the
// verification extract can be built, and at least one MAC record is there.
//
// Each finding says what the tool would do with the image. One fault that
// breaks several rules is named once, with every consequence: a VPD that the
// scan refuses hides the keyword rules behind it, and the extract rule is
// reported on its own only when no earlier finding already explains why
// the comparison would fail.
#include "talvoimg/check.h"

#include <cstdio>

#include "talvoimg/layout.h"
#include "talvoimg/tool_view.h"

namespace tv::talvoimg {
namespace {

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

struct Checker {
    const Bytes& buffer;
    std::vector<Finding> findings;
    bool compare_explained = false;  // a finding already says -c would fail

    void add(long offset, std::string text) { findings.push_back({offset, std::move(text)}); }

    // SN and RV rules; returns false when the scan refused the VPD.
    bool keywords() {
        const KeySearch sn = find_vpd_key(buffer, "SN");
        const KeySearch rv = sn.code == 0 ? find_vpd_key(buffer, "RV") : KeySearch{};
        for (const KeySearch* s : {&sn, &rv}) {
            if (s->code == 0) continue;
            add(s->error_offset, s->error + " (byte " + hex2(buffer[s->error_offset]) +
                                     "); -P -M and -c would end with ERROR 067");
            compare_explained = true;
            return false;
        }
        const bool sn_ok = sn.offset >= 0 && buffer[sn.offset + 2] == kSnLength;
        if (sn.offset < 0) {
            add(0, "no SN keyword; -P -M leaves the serial number and the checksum as they are");
        } else if (!sn_ok) {
            add(sn.offset, "SN has " + std::to_string(buffer[sn.offset + 2]) +
                               " bytes; -P -M would end with ERROR 068, -c with ERROR 017");
            compare_explained = true;
        }
        const std::string fails = sn_ok ? "-P -M would end with ERROR 067, -c with ERROR 017"
                                        : "-c would end with ERROR 017";
        if (rv.offset < 0) {
            add(0, "no RV keyword; " + fails);
            compare_explained = true;
            return true;
        }
        if (buffer[rv.offset + 2] == 0) {
            add(rv.offset, "RV has no room for its checksum; " + fails);
            compare_explained = true;
            return true;
        }
        const long at = rv.offset + kKeywordHeader;
        unsigned sum = 0;
        for (long i = 0; i < at; ++i) sum += buffer[i];
        const unsigned right = (0x100 - (sum & 0xFF)) & 0xFF;
        if (buffer[at] != right)
            add(at, "RV checksum " + hex2(buffer[at]) + ", " + hex2(right) +
                        " is right; -P without -M programs a VPD that does not add up to 0");
        if (sn.offset > rv.offset) {
            add(sn.offset, "SN stands behind RV (offset " + hex2(static_cast<unsigned>(rv.offset)) +
                               "); -c would end with ERROR 017");
            compare_explained = true;
        }
        return true;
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
    if (mac_record_slots(buffer, length).empty())
        c.add(kConfDefault, "no MAC record; -P -M and -M give the board no MAC address");
    return c.findings;
}

}  // namespace tv::talvoimg
