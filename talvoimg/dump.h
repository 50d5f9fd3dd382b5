// `talvoimg dump`: the bytes of a region of an image, as hexadecimal lines
// with an ASCII column or raw.
#pragma once

#include <ostream>
#include <string>

#include "talvoimg/decode.h"

namespace tv::talvoimg {

struct Region {
    long offset = 0;
    long length = 0;
};

// The region a name gives: "vpd" (offset 0 to the end of the VPD area, or of
// the image when shorter), "conf" and "pg" (an area's header and its run of
// records), "all" (the whole image). Empty error on success.
std::string named_region(const Bytes& image, const std::string& name, Region& r);

// 16 bytes a line: the offset, the bytes in hexadecimal, the printable ones
// in a column beside them (others as '.').
void print_hex_dump(std::ostream& out, const Bytes& image, const Region& r);

}  // namespace tv::talvoimg
