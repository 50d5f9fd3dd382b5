// The store's conversions between its values and the SQL layer's texts,
// shared by the files of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "line/store/mac.h"
#include "line/store/sql.h"

namespace talvoline::values {

inline std::int64_t to_int(const std::optional<std::string>& text) {
    if (!text) return 0;
    try {
        return std::stoll(*text);
    } catch (const std::exception&) {
        throw StoreError("unexpected value in the database: " + *text);
    }
}

inline std::string to_text(const std::optional<std::string>& text) {
    return text.value_or("");
}

inline std::int64_t as_param(Mac mac) {
    return static_cast<std::int64_t>(mac);
}

inline Mac to_mac(const std::optional<std::string>& text) {
    return static_cast<Mac>(to_int(text));
}

}  // namespace talvoline::values
