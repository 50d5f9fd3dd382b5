// `talvoimg edit`: VPD keywords, the identifier string and configuration
// records of an image changed, with the VPD-R length, the end tag and the
// RV checksum made right again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "talvoimg/decode.h"

namespace tv::talvoimg {

struct EditRequest {
    std::vector<std::pair<std::string, std::string>> set;  // keyword, new value
    std::vector<std::string> remove;                       // keywords to delete
    bool id_string = false;
    std::string id_text;
    struct Record {
        std::string area;  // "CONF" or "P&G "
        uint16_t address;
        std::optional<uint32_t> value;  // absent: delete the record
    };
    std::vector<Record> records;
};

struct EditOutcome {
    std::string error;  // one line; empty when `image` holds the result
    Bytes image;
};

// The keywords --set takes: PN, EC, SN, MN, V0-VZ, Y0-YZ (digits and
// upper-case letters after V and Y).
bool settable_keyword(const std::string& name);

// Applies `request` to `image` (an image for an EEPROM of `eeprom_size`
// bytes, 0 for the smallest that holds it). Refused, with nothing changed,
// when the VPD is not one identifier string, one VPD-R item ending in RV and
// the end tag below offset 128; when the result does not fit in the VPD
// area or the area's records; or when check would find in the result a
// problem it does not find in `image`.
EditOutcome edit_image(const Bytes& image, const EditRequest& request, long eeprom_size);

}  // namespace tv::talvoimg
