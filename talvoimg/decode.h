// Decoding of an EEPROM image for talvoimg: the PCI VPD structure at offset
// 0, the configuration areas of 8-byte register records, what the
// configuration loader would set from them, and the stretches neither of
// them covers. Decoding never fails: a malformed image is decoded as far as
// it goes and every problem is recorded at its offset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv::talvoimg {

using Bytes = std::vector<uint8_t>;

// Something wrong with the image, at an image offset.
struct Problem {
    long offset;
    std::string text;
};

// One keyword record of a VPD-R or VPD-W item.
struct VpdKeyword {
    long offset;  // of the first name character
    std::string name;
    Bytes data;
};

// One resource item of the VPD list.
struct VpdItem {
    long offset;  // of the tag byte
    uint8_t tag;
    std::string kind;  // "id-string", "vpd-r", "vpd-w", "end"
    long length;       // data length (0 for the end tag)
    std::string text;  // the identifier string's text
    std::vector<VpdKeyword> keywords;
};

// The RV checksum byte as stored and as the rule wants it.
struct VpdChecksum {
    long offset;  // of the checksum byte
    uint8_t stored;
    uint8_t computed;
    bool ok() const { return stored == computed; }
};

struct VpdInfo {
    bool present = false;  // one of the first 8 bytes is neither 0x00 nor 0xFF
    std::vector<VpdItem> items;
    long end = 0;  // first offset behind the decoded items
    std::optional<VpdChecksum> checksum;
    std::vector<Problem> problems;
};

// One 8-byte configuration record.
struct ConfigRecord {
    long offset;
    uint8_t control;
    uint16_t address;  // register-file offset
    uint32_t value;
    std::string name;  // the register's name where known, else empty
};

struct ConfigArea {
    std::string id;                     // "CONF" or "P&G "
    bool header_found;                  // the header stands on a 256-byte boundary
    long offset;                        // where the header stands, else the default offset
    bool loaded;                        // the loader applies this area
    std::vector<ConfigRecord> records;  // the run from `offset`, header included
};

// A MAC address or subsystem-ID pair as the loader would leave the registers.
struct LoadedMac {
    int index;  // 1, 2, 3
    std::optional<std::array<uint8_t, 6>> address;
};

struct LoadedIds {
    uint16_t mirror;  // register-file offset of the configuration-space mirror
    std::optional<uint16_t> subsystem_vendor_id;
    std::optional<uint16_t> subsystem_id;
};

// A record the loader applies to a register that decides how the board is
// found and reached: the vendor and device ID ("ids"), the command register
// ("command"), the base address registers ("bar"), or the registers the
// loader and the tool work through, which the loader skips ("skipped").
struct LoaderRisk {
    long offset;  // of the record
    uint16_t address;
    uint16_t mirror;  // the configuration-space mirror the record reaches
    std::string kind;
    std::string text;    // "vendor ID 0x1f5a, device ID 0x0001"
    bool known = false;  // "ids": both IDs set, to a pair the tool supports
};

// A stretch that no decoded item covers.
struct Stretch {
    long offset;
    long length;
    std::string kind;  // "erased" (all 0xFF), "zero" (all 0x00), "data"
};

struct Decoded {
    long size = 0;
    VpdInfo vpd;
    std::vector<ConfigArea> areas;
    std::vector<LoadedMac> macs;
    std::vector<LoadedIds> ids;
    std::vector<LoaderRisk> risks;
    std::vector<Stretch> unused;
    std::vector<Problem> problems;  // the VPD problems and those of the areas, by offset
};

Decoded decode(const Bytes& image);

// The name of a register-file offset as configuration records use it, or "".
std::string register_name(uint16_t address);

// Printable form of keyword data: the text when every byte is printable
// ASCII, else hexadecimal bytes separated by blanks.
std::string keyword_text(const Bytes& data);
// `text` with every byte that is not printable ASCII, and the backslash,
// as \xNN: safe to print on a terminal.
std::string printable(const std::string& text);
// `text` in double quotes.
std::string quoted(const std::string& text);

// `value` as 0x and `digits` lower-case hexadecimal digits at least.
std::string hex(long value, int digits);
// The bytes as lower-case hexadecimal digits, two per byte, nothing between.
std::string hex_bytes(const Bytes& bytes);

}  // namespace tv::talvoimg
