// Differences between two images by field: VPD items and keywords, the
// records of the configuration areas (by area and register address), and
// the byte ranges outside them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "talvoimg/decode.h"

namespace tv::talvoimg {

// One field as one image holds it.
struct FieldValue {
    long offset;
    std::string value;  // printable form
};

struct Difference {
    std::string field;            // "vpd-r SN", "CONF record 0x0100", "bytes 0x80-0x8f", ...
    std::optional<FieldValue> a;  // absent when only the other image has the field
    std::optional<FieldValue> b;
};

struct DiffResult {
    bool equal = true;
    std::vector<Difference> differences;
};

// Thrown by diff_images when --ignore-board cannot compare an image the way
// the verification does; `which` is 0 for A, 1 for B.
struct NotComparable {
    int which;
};

// All differences; with `ignore_board`, only those the tool's comparison
// that leaves out the board-specific fields (-c) sees, and "equal" exactly
// when that comparison passes.
DiffResult diff_images(const Bytes& a, const Bytes& b, bool ignore_board);

}  // namespace tv::talvoimg
