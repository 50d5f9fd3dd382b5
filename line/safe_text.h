// Stored texts written out safely. A production log holds whatever reached
// it: a station name of an older talvoline, an error line with a file name,
// a serial number read from an image. None of it may break the output or
// reach a terminal or a spreadsheet as something else than text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace talvoline {

inline constexpr size_t kStationNameMax = 64;  // characters (code points)

// Why `name` cannot be a station's name, or nullopt when it can: it must be
// UTF-8 of 1 to 64 printable characters (no control character, no line or
// paragraph separator, no direction override).
std::optional<std::string> station_name_problem(const std::string& name);

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, so that a JSON writer takes it.
std::string utf8_replaced(const std::string& text);

// `value` as indented JSON, never throwing: in strings that are not UTF-8
// the bytes that are not become U+FFFD.
std::string json_text(const nlohmann::json& value);
// The same on one line, without indentation (a JSON event stream's line).
std::string json_line(const nlohmann::json& value);

// For a terminal: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 written as \xNN, everything else as it is.
std::string terminal_text(const std::string& text);

// For a CSV cell: not-UTF-8 bytes replaced as utf8_replaced() does, and a
// text a spreadsheet would take for a formula (a leading '=', '+', '-', '@',
// tab or carriage return) preceded by a single quote.
std::string csv_text(const std::string& text);

}  // namespace talvoline
