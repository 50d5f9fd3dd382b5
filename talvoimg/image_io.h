// Reading image files for talvoimg. Every failure is an ImageIoError whose
// text names the file.
#pragma once

#include <stdexcept>
#include <string>

#include "talvoimg/decode.h"

namespace tv::talvoimg {

struct ImageIoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Files above this size are refused unread: no EEPROM image comes near it.
inline constexpr long kReadLimit = 64 * 1024;

// The whole file ("-": standard input). Throws when it cannot be opened or
// read, or is larger than kReadLimit.
Bytes read_image(const std::string& path);

}  // namespace tv::talvoimg
