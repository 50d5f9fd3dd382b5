// TableReader: typed, range-checked access to the keys of one TOML table of a
// machine file. Construction rejects keys that are not in the allowed list;
// every accessor reports a wrong type, a value out of range or a missing key
// as a MachineFileError naming the line of the offending node.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace sim {

int line_of(const toml::node& node);
// A number for a message: "0x..." when hex, else decimal.
std::string number_text(int64_t value, bool hex);

class TableReader {
public:
    TableReader(const std::string& file, const toml::table& table,
                std::initializer_list<std::string_view> allowed);

    int line() const { return line_of(table_); }
    const std::string& file() const { return file_; }
    const toml::node* node(std::string_view key) const { return table_.get(key); }
    // The line of the key's value, or of the table when the key is absent.
    int line(std::string_view key) const;

    // An integer in lo..hi; required, or `def` when absent.
    int64_t integer(std::string_view key, int64_t lo, int64_t hi) const;
    int64_t integer(std::string_view key, int64_t lo, int64_t hi, int64_t def) const;
    bool boolean(std::string_view key, bool def) const;
    std::string string(std::string_view key) const;
    // The array at the key, or null when the key is absent.
    const toml::array* array(std::string_view key) const;
    // The sub-table at the key, or null when the key is absent.
    const toml::table* table(std::string_view key) const;

    // An integer node (a value or an array element) of the key, in lo..hi.
    int64_t integer_value(std::string_view key, const toml::node& n, int64_t lo, int64_t hi) const;

    [[noreturn]] void fail(int line, const std::string& problem) const;

private:
    const std::string& file_;
    const toml::table& table_;
};

}  // namespace sim
