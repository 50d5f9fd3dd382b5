// The rules the tool applies to an image, each broken rule reported with its
// offset and what the tool would do with the image.
#pragma once

#include <string>
#include <vector>

#include "talvoimg/decode.h"

namespace tv::talvoimg {

struct Finding {
    long offset;
    std::string text;  // "SN has 12 bytes; -P -M would end with ERROR 068"
};

// `eeprom_size` is the EEPROM the image is meant for (256, 512, 1024 or
// 2048), 0 for the smallest one that holds the image.
std::vector<Finding> check_image(const Bytes& image, long eeprom_size);

// The EEPROM size a tool run uses for an image: `eeprom_size` when given,
// else the smallest EEPROM size that holds the image (the largest one when
// none does).
long eeprom_size_for(const Bytes& image, long eeprom_size);

}  // namespace tv::talvoimg
