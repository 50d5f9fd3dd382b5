// SHA-256 of a byte string, as 64 lower-case hex digits (the production log
// records the image programmed by its digest).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvoline {

std::string sha256_hex(const std::vector<std::uint8_t>& data);

}  // namespace talvoline
