// Differences between two images by field: VPD items and keywords, the MAC
// addresses and other records of the configuration areas (by area and
// register address), and the byte ranges outside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "talvoimg/decode.h"

namespace tv::talvoimg {

// One field as one image holds it.
struct FieldValue {
    long offset;
    std::string value;    // the value itself: keyword text, "0x003c5f02", a MAC address, ...
    std::string display;  // how the text output shows it ("\"TV20001000000\"")
    std::string bytes;    // the field's bytes, hexadecimal
};

// What a field is, for programs: the parts that name it.
struct FieldKey {
    std::string kind;    // "size", "id-string", "item", "keyword", "end-tag", "record",
                         // "mac-address", "bytes", "extract"
    std::string item{};  // "vpd-r" or "vpd-w" for items and keywords
    std::string keyword{};
    std::string area{};  // "CONF", "P&G"
    std::optional<uint16_t> reg{};
    int index = 0;                // the MAC address's number; the occurrence of a repeated field
    bool copy = false;            // the MAC address's second register set (0x0F24...)
    long offset = 0, length = 0;  // for "bytes"
};

struct Difference {
    std::string field;            // "vpd-r SN", "CONF record 0x0150", "MAC address 1", ...
    std::optional<FieldValue> a;  // absent when only the other image has the field
    std::optional<FieldValue> b;
    FieldKey key{};
    std::string where{};  // "(CONF 0x0100/0x0104)" for a MAC address
};

struct DiffResult {
    bool equal = true;
    std::vector<Difference> differences;
};

// Thrown by diff_images when --ignore-board cannot compare an image the way
// the verification does; `which` is 0 for A, 1 for B. `too_long` when the
// tool refuses the file before comparing (ERROR 034).
struct NotComparable {
    int which;
    bool too_long = false;
};

// All differences; with `ignore_board`, only those the tool's comparison
// that leaves out the board-specific fields (-c) sees, and "equal" exactly
// when that comparison passes.
DiffResult diff_images(const Bytes& a, const Bytes& b, bool ignore_board);

}  // namespace tv::talvoimg
