// The `resource` table of a PCI function in sysfs: one line per region,
// "start end flags" in hexadecimal. Lines 0..5 are the base address
// registers, in register order (a 64-bit memory BAR at 10h leaves line 1
// empty), so line n is the region that the sysfs file resource<n> reaches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace linux_host {

inline constexpr int kBarCount = 6;

// Flag bits of a resource line (the kernel's IORESOURCE_* values).
inline constexpr uint64_t kResourceIo = 0x00000100;
inline constexpr uint64_t kResourceMem = 0x00000200;
inline constexpr uint64_t kResourceMem64 = 0x00100000;
inline constexpr uint64_t kResourceDisabled = 0x10000000;
inline constexpr uint64_t kResourceUnset = 0x20000000;

struct Resource {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t flags = 0;

    // A region the kernel assigned: decoded kind, a non-zero start and
    // neither the "unset" nor the "disabled" flag. The kernel shows a BAR it
    // could not place with start 0 or with one of those flags; such a region
    // is never used, so ports near 0 and physical page 0 are never reached.
    bool is_io() const { return (flags & kResourceIo) != 0 && assigned(); }
    bool is_mem() const { return (flags & kResourceMem) != 0 && assigned(); }
    // A memory BAR that takes two registers (its line n + 1 stays empty).
    bool is_mem64() const { return is_mem() && (flags & kResourceMem64) != 0; }
    uint64_t size() const { return end - start + 1; }
    bool contains(uint64_t first, uint64_t length) const {
        return length != 0 && first >= start && first - start <= end - start &&
               length - 1 <= end - first;
    }

private:
    bool assigned() const {
        return start != 0 && end >= start && (flags & (kResourceUnset | kResourceDisabled)) == 0;
    }
};

// Parses the table text. Missing or malformed lines give empty regions, so
// the result always has kBarCount entries (more when the text has more).
std::vector<Resource> parse_resource_table(const std::string& text);

// Reads and parses `<device dir>/resource`; all regions empty when the file
// cannot be read.
std::vector<Resource> read_resource_table(const std::filesystem::path& device_dir);

}  // namespace linux_host
