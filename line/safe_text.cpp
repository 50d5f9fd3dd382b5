// The text rules of safe_text.h over one small UTF-8 decoder.
#include "line/safe_text.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace talvoline {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr const char* kReplacementUtf8 = "\xEF\xBF\xBD";
// Read through a string_view built from the pointer, which ends before the terminating NUL, so a
// text that starts with a NUL byte does not match.
constexpr const char kFormulaStarts[] = "=+-@\t\r";

// The code point at `text[pos]` and its length in bytes; length 0 for a
// byte that does not start well-formed UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included).
struct Decoded {
    char32_t cp = 0;
    size_t length = 0;
};

Decoded decode(const std::string& text, size_t pos) {
    // Plain char may be signed: without the cast, bytes from 0x80 up could turn negative and pass
    // the ASCII test below.
    const auto byte = [&](size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    size_t length = 0;
    // `least` is the smallest code point that needs this length. The bytes C0 80 decode to 0,
    // below 0x80, and are refused as overlong.
    char32_t cp = 0, least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return {};
    }
    // Comes before the loop reads the continuation bytes, so a sequence cut off by the end of the
    // text counts as malformed.
    if (pos + length > text.size()) return {};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = cp << 6 | (byte(i) & 0x3F);
    }
    if (cp < least || cp > kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, length};
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Not shown as text: controls, the line and paragraph separators, and the
// marks that change the direction of what follows.
bool is_unprintable(char32_t cp) {
    return is_control(cp) || cp == 0x2028 || cp == 0x2029 || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string hex_byte(unsigned char c) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", c);
    return text;
}

}  // namespace

std::optional<std::string> station_name_problem(const std::string& name) {
    if (name.empty()) return "a station name cannot be empty";
    size_t characters = 0;
    // Counts code points, not bytes, so a combining mark counts as a character of its own.
    for (size_t pos = 0; pos < name.size(); ++characters) {
        Decoded d = decode(name, pos);
        if (d.length == 0) return "a station name must be UTF-8";
        if (is_unprintable(d.cp)) return "a station name holds printable characters only";
        pos += d.length;
    }
    // Checked after the loop, so a bad byte or unprintable character anywhere is reported before
    // the length.
    if (characters > kStationNameMax)
        return "a station name holds at most " + std::to_string(kStationNameMax) + " characters";
    return std::nullopt;
}

std::string utf8_replaced(const std::string& text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        Decoded d = decode(text, pos);
        if (d.length == 0) {
            out += kReplacementUtf8;
            // Only one byte is skipped, so a valid character right after a bad byte is kept. A
            // cut-off E2 82 gives two U+FFFD.
            ++pos;
        } else {
            out.append(text, pos, d.length);
            pos += d.length;
        }
    }
    return out;
}

std::string json_text(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_line(const nlohmann::json& value) {
    // An indent of -1 selects the compact form; line breaks inside strings are escaped, so the
    // result stays on one line.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string terminal_text(const std::string& text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        Decoded d = decode(text, pos);
        // Newline and tab are controls too: a line feed comes out as \x0a.
        if (d.length == 0 || is_control(d.cp)) {
            // a C1 control is two bytes: both shown
            for (size_t i = 0; i < (d.length ? d.length : 1); ++i)
                out += hex_byte(static_cast<unsigned char>(text[pos + i]));
            pos += d.length ? d.length : 1;
        } else {
            out.append(text, pos, d.length);
            pos += d.length;
        }
    }
    return out;
}

std::string csv_text(const std::string& text) {
    std::string out = utf8_replaced(text);
    // Tested after the replacement, on the text that is returned; the empty check guards out[0].
    if (!out.empty() && std::string_view(kFormulaStarts).find(out[0]) != std::string_view::npos)
        out.insert(0, 1, '\'');
    return out;
}

}  // namespace talvoline
