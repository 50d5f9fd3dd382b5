// The rules the tool applies to an image, each broken rule reported with its
// offset, a stable rule identifier and what the tool's commands would do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "talvoimg/decode.h"
#include "talvoimg/predict.h"

namespace tv::talvoimg {

// Per command, the ending a finding causes: absent when it causes none, an
// error code, or kDependsOnAddress.
using Claims = std::array<std::optional<int>, kCommandCount>;

struct Finding {
    long offset;
    std::string text;    // "SN has 12 bytes; -P -M would end with ERROR 068, -c with ERROR 017"
    std::string rule{};  // "sn-length"
    Claims endings{};    // the endings this finding is the cause of
    // Commands this finding would end, but an earlier finding ends first.
    std::vector<Command> not_reached{};
    // The image gives a board no MAC address: -P -M and -M find no MAC
    // record to write it into.
    bool no_address = false;

    // True when the finding is the cause of some command's ending.
    bool ends_a_command() const;
};

struct CheckReport {
    long eeprom_size = 0;
    std::vector<Finding> findings;
    Endings endings{};  // what each command meets: the endings of the findings, else 0
};

// `eeprom_size` is the EEPROM the image is meant for (256, 512, 1024 or
// 2048), 0 for the smallest one that holds the image.
CheckReport check_report(const Bytes& image, long eeprom_size);
std::vector<Finding> check_image(const Bytes& image, long eeprom_size);

// The EEPROM size a tool run uses for an image: `eeprom_size` when given,
// else the smallest EEPROM size that holds the image (the largest one when
// none does).
long eeprom_size_for(const Bytes& image, long eeprom_size);

}  // namespace tv::talvoimg
