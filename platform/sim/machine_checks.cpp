// Checks that span adapters (count, addresses, ranges) and the checks of the
// EEPROM image files. They run after every table has been read and before
// anything is written.
#include <cstdio>
#include <system_error>

#include "platform/sim/machine_file.h"

namespace sim {
namespace {

constexpr size_t kMaxAdapters = 300;
constexpr uint32_t kRegisterFileSize = 0x4000;
constexpr uint32_t kIoWindowSize = 0x100;

// Hexadecimal, as in "02:1f.1" for bus 2, device 31, function 1.
std::string bdf_text(const AdapterDesc& a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x:%02x.%x", a.bus, a.device, a.function);
    return buf;
}

// Both ranges exclude their end, so neighbours do not collide: with size 0x100, bases 0xE000 and
// 0xE100 pass, while 0xE000 and 0xE0FF overlap.
bool overlap(uint32_t a, uint32_t b, uint32_t size) {
    return a < b + size && b < a + size;
}

// Errors are reported at the later adapter's line and name the earlier one's. Ranges are compared
// only when both adapters have that kind of BAR, because an unused base keeps a value that means
// nothing and two zeros would seem to overlap.
void check_pair(const MachineDesc& d, const AdapterDesc& first, const AdapterDesc& later) {
    const std::string at = " (the adapter at line " + std::to_string(first.line) + ")";
    if (first.bus_devfn() == later.bus_devfn())
        throw file_error(d.path, later.line,
                         "adapter " + bdf_text(later) + " is listed twice" + at);
    if (first.has_mem_bar() && later.has_mem_bar() &&
        overlap(first.mem_base, later.mem_base, kRegisterFileSize))
        throw file_error(d.path, later.line, "mem_base: the memory range overlaps another" + at);
    if (first.has_io_bar() && later.has_io_bar() &&
        overlap(first.io_base, later.io_base, kIoWindowSize))
        throw file_error(d.path, later.line, "io_base: the port range overlaps another" + at);
}

// Unlike a plain canonical path, this also works for a file that does not exist yet, so two
// spellings of an image still to be created compare equal. If resolving fails, the path is used as
// given.
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p : c;
}

// Besides checking, this sets image_exists, which later decides whether Eeprom opens the file or
// creates it.
void check_image(const MachineDesc& d, AdapterDesc& a) {
    namespace fs = std::filesystem;
    auto fail = [&](const std::string& problem) {
        throw file_error(d.path, a.eeprom_image_line,
                         "eeprom_image: '" + a.eeprom_image.string() + "' " + problem);
    };
    std::error_code ec;
    fs::file_status st = fs::status(a.eeprom_image, ec);
    if (fs::exists(st)) {
        if (!fs::is_regular_file(st)) fail("is not a regular file");
        uintmax_t size = fs::file_size(a.eeprom_image, ec);
        if (ec || size != a.eeprom_size)
            fail("holds " + std::to_string(size) + " bytes, eeprom_size is " +
                 std::to_string(a.eeprom_size));
        a.image_exists = true;
        return;
    }
    fs::path folder = a.eeprom_image.parent_path();
    // An empty parent means the current folder and needs no test.
    if (!folder.empty() && !fs::is_directory(folder, ec)) fail("cannot be created: no such folder");
    a.image_exists = false;
}

}  // namespace

void check_adapters(const MachineDesc& d) {
    // Index kMaxAdapters is the first adapter over the limit, so the error points at its line.
    if (d.adapters.size() > kMaxAdapters)
        throw file_error(d.path, d.adapters[kMaxAdapters].line,
                         "more than " + std::to_string(kMaxAdapters) + " adapters");
    // Visits each pair once with the earlier adapter first: for three adapters (0,1), (0,2),
    // (1,2).
    for (size_t j = 1; j < d.adapters.size(); ++j)
        for (size_t i = 0; i < j; ++i) check_pair(d, d.adapters[i], d.adapters[j]);
}

void check_images(MachineDesc& d) {
    // Grows in step with d.adapters, so seen[i] belongs to adapter i and a match gives the line to
    // name. Comparing before check_image() also catches two adapters sharing a missing file, which
    // would both be marked for creation.
    std::vector<std::filesystem::path> seen;
    for (AdapterDesc& a : d.adapters) {
        std::filesystem::path c = canonical_or_same(a.eeprom_image);
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == c)
                throw file_error(d.path, a.eeprom_image_line,
                                 "eeprom_image: '" + a.eeprom_image.string() +
                                     "' is already the image of the adapter at line " +
                                     std::to_string(d.adapters[i].line));
        seen.push_back(c);
        check_image(d, a);
    }
}

}  // namespace sim
