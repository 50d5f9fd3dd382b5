// `talvoimg patch`: the image that `talvovpd -P FILE -M ADDR` programs into a
// board with the given number of ports, made by the tool's own patch code.
#pragma once

#include <string>

#include "talvoimg/decode.h"

namespace tv::talvoimg {

struct PatchOutcome {
    std::string error;  // the tool's error line ("ERROR 068: ..."), empty on success
    Bytes image;        // the EEPROM content after programming: eeprom_size bytes
};

// `file` as read from the RAW file, `mac` the -M text, `ports` 1 or 2,
// `eeprom_size` the EEPROM's size or 0 for the smallest that holds the file.
PatchOutcome patch_image(const Bytes& file, const std::string& mac, int ports, long eeprom_size);

}  // namespace tv::talvoimg
