/*
 * Reads typed values out of one parsed TOML table and turns a bad one into an exception that
 * carries the file name and a line. Unknown keys are rejected when the reader is built, before a
 * value is asked for. The accessors then look the key up, check its type and, for integers, its
 * range. Errors leave through fail(), which throws, so code after a check can rely on what was
 * checked.
 */
#include "platform/sim/toml_fields.h"

#include <algorithm>
#include <cstdio>

#include "platform/sim/machine_file.h"

namespace sim {
namespace {

std::string quoted(std::string_view key) {
    std::string text;
    text.reserve(key.size() + 2);
    text += '\'';
    text.append(key);
    text += '\'';
    return text;
}

// Tells whether the number was written in hexadecimal in the file, so that a message can show it
// the way the user typed it.
bool written_in_hex(const toml::value<int64_t>& v) {
    return (v.flags() & toml::value_flags::format_as_hexadecimal) ==
           toml::value_flags::format_as_hexadecimal;
}

}  // namespace

std::string number_text(int64_t value, bool hex) {
    // Negative values stay decimal even when hex is asked for, since the cast below would show -1
    // as sixteen f digits.
    if (!hex || value < 0) return std::to_string(value);
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

int line_of(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

// The reader keeps references to the file name and the table, so both must outlive it.
TableReader::TableReader(const std::string& file, const toml::table& table,
                         std::initializer_list<std::string_view> allowed)
    : file_(file), table_(table) {
    for (auto&& [key, value] : table_) {
        if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end())
            fail(line_of(value), "unknown key " + quoted(key.str()));
    }
}

int TableReader::line(std::string_view key) const {
    const toml::node* n = node(key);
    return n ? line_of(*n) : line();
}

void TableReader::fail(int line, const std::string& problem) const {
    throw file_error(file_, line, problem);
}

int64_t TableReader::integer_value(std::string_view key, const toml::node& n, int64_t lo,
                                   int64_t hi) const {
    const auto* v = n.as_integer();
    if (!v) fail(line_of(n), std::string(key) + ": expected an integer");
    int64_t value = v->get();
    bool hex = written_in_hex(*v);
    // Both limits are allowed values. The limits follow the notation of the value: 0x1ff against
    // 0..255 is reported as "0x1ff is out of range 0x0..0xff".
    if (value < lo || value > hi)
        fail(line_of(n), std::string(key) + ": " + number_text(value, hex) + " is out of range " +
                             number_text(lo, hex) + ".." + number_text(hi, hex));
    return value;
}

int64_t TableReader::integer(std::string_view key, int64_t lo, int64_t hi) const {
    const toml::node* n = node(key);
    if (!n) fail(line(), "missing key " + quoted(key));
    return integer_value(key, *n, lo, hi);
}

int64_t TableReader::integer(std::string_view key, int64_t lo, int64_t hi, int64_t def) const {
    const toml::node* n = node(key);
    // The default is returned as it is, without the range check, so a caller can pass one outside
    // lo..hi to mark an absent key.
    return n ? integer_value(key, *n, lo, hi) : def;
}

bool TableReader::boolean(std::string_view key, bool def) const {
    const toml::node* n = node(key);
    if (!n) return def;
    const auto* v = n->as_boolean();
    if (!v) fail(line_of(*n), std::string(key) + ": expected true or false");
    return v->get();
}

std::string TableReader::string(std::string_view key) const {
    const toml::node* n = node(key);
    if (!n) fail(line(), "missing key " + quoted(key));
    const auto* v = n->as_string();
    if (!v) fail(line_of(*n), std::string(key) + ": expected a string");
    return v->get();
}

const toml::array* TableReader::array(std::string_view key) const {
    const toml::node* n = node(key);
    // Only an absent key gives null; a key that holds another type is an error, so a caller may
    // take null to mean the key was left out.
    if (!n) return nullptr;
    const toml::array* a = n->as_array();
    if (!a) fail(line_of(*n), std::string(key) + ": expected an array");
    return a;
}

const toml::table* TableReader::table(std::string_view key) const {
    const toml::node* n = node(key);
    if (!n) return nullptr;
    const toml::table* t = n->as_table();
    if (!t) fail(line_of(*n), std::string(key) + ": expected a table");
    return t;
}

}  // namespace sim
