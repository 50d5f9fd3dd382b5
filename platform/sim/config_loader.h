// ConfigLoader: the controller's configuration loader, which takes the
// adapter's configuration from the EEPROM.
//
// A load reads the EEPROM as a reader finds it (Eeprom::contents) and looks
// for the area header "CONF" (55 0F 3C 01 43 4F 4E 46) on the
// 256-byte boundaries of the EEPROM and, in EEPROMs larger than 512 bytes,
// for "P&G " (55 0F 3C 01 50 26 47 20); the first match of each counts. For
// each area found, in that order, the 8-byte records behind the header are
// applied while their first byte is 55h, up to the end of the EEPROM: the
// 32-bit little-endian value of bytes 4..7 is written to the register-file
// offset of bytes 2..3. Offsets in the configuration-space mirror reach the
// configuration space, where the loader may set what BIOS writes cannot (the
// IDs and subsystem IDs). The write-window rule does not apply. Records that
// reach past the register file or touch the reset register, the VPD address
// and data registers or the loader control register are skipped.
//
// Writing 8200h to the loader control register reloads: the command register
// and the base address registers are cleared first (the caller writes them
// back), then the areas are applied. At power-on the areas are applied
// without the clearing, before the firmware assigns the windows. An adapter
// with the no_eeprom fault loads nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sim/controller.h"
#include "platform/sim/eeprom.h"
#include "platform/sim/pci_function.h"

namespace sim {

class ConfigLoader {
public:
    static constexpr uint16_t kStart = 0x8200;

    ConfigLoader(const AdapterDesc& a, const Eeprom& eeprom, Controller& controller,
                 PciFunction& pci);

    // The loader control register was written (inside a write window).
    void control_written(uint16_t value);
    // The load at power-on.
    void power_on() { apply_areas(); }

private:
    void apply_areas();
    // The offset of the header on a 256-byte boundary of `b`, or -1.
    long find_area(const std::vector<uint8_t>& b, const uint8_t (&header)[8]) const;
    void apply_records(const std::vector<uint8_t>& b, uint32_t header);
    bool skipped(uint32_t reg) const;

    const Eeprom& eeprom_;
    Controller& controller_;
    PciFunction& pci_;
    bool no_eeprom_;
};

}  // namespace sim
