/*
 * Replays register writes stored in the EEPROM. Power-on and a reload share apply_areas, which
 * takes one copy of the contents, finds each area and passes its records to Controller::write with
 * the Loader origin. skipped filters them, so a load cannot touch the reset register or ask for
 * another load.
 */
#include "platform/sim/config_loader.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kConfHeader[8] = {0x55, 0x0F, 0x3C, 0x01, 0x43, 0x4F, 0x4E, 0x46};
constexpr uint8_t kPigHeader[8] = {0x55, 0x0F, 0x3C, 0x01, 0x50, 0x26, 0x47, 0x20};
constexpr uint8_t kRecordMarker = 0x55;
constexpr uint32_t kRecordSize = 8;

// Half-open ranges: four bytes at 10h touch 13h, four bytes at 14h do not.
bool touches(uint32_t off, uint32_t width, uint32_t start, uint32_t len) {
    return off < start + len && start < off + width;
}

}  // namespace

ConfigLoader::ConfigLoader(const AdapterDesc& a, const Eeprom& eeprom, Controller& controller,
                           PciFunction& pci)
    : eeprom_(eeprom), controller_(controller), pci_(pci), no_eeprom_(a.faults.no_eeprom) {}

void ConfigLoader::control_written(uint16_t value) {
    if (value != kStart) return;
    // Clearing comes first, or it would wipe what the areas set.
    pci_.clear_for_reload();
    apply_areas();
}

void ConfigLoader::apply_areas() {
    if (no_eeprom_) return;
    const std::vector<uint8_t> b = eeprom_.contents();
    long conf = find_area(b, kConfHeader);
    if (conf >= 0) apply_records(b, static_cast<uint32_t>(conf));
    if (b.size() <= 512) return;
    // Applied second, so its value wins where both areas write the same register.
    long pig = find_area(b, kPigHeader);
    if (pig >= 0) apply_records(b, static_cast<uint32_t>(pig));
}

long ConfigLoader::find_area(const std::vector<uint8_t>& b, const uint8_t (&header)[8]) const {
    for (uint32_t off = 0; off + sizeof header <= b.size(); off += 256)
        if (std::equal(header, header + sizeof header, b.begin() + off)) return off;
    return -1;
}

void ConfigLoader::apply_records(const std::vector<uint8_t>& b, uint32_t header) {
    // A header at 100h puts the first record at 108h; an incomplete record at the end is not read.
    for (uint32_t at = header + kRecordSize; at + kRecordSize <= b.size(); at += kRecordSize) {
        if (b[at] != kRecordMarker) break;
        uint32_t reg = b[at + 2] | uint32_t{b[at + 3]} << 8;
        // The casts keep the shifts unsigned; a top byte of 80h or more would not fit a signed
        // int.
        uint32_t value = b[at + 4] | uint32_t{b[at + 5]} << 8 | uint32_t{b[at + 6]} << 16 |
                         uint32_t{b[at + 7]} << 24;
        if (!skipped(reg)) controller_.write(reg, 4, value, Origin::Loader);
    }
}

bool ConfigLoader::skipped(uint32_t reg) const {
    uint32_t m = controller_.mirror_base();
    return reg + 4 > Controller::kSize || touches(reg, 4, Controller::kReset, 1) ||
           touches(reg, 4, m + PciFunction::kVpdAddress, 6) ||
           touches(reg, 4, m + PciFunction::kLoaderControl, 2);
}

}  // namespace sim
