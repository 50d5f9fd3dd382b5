// chips: the look-ups over the chip table.
#include "mtlib/chips.h"

#include <cstring>

namespace tv::chips {

const Chip& find(uint8_t chip_id) {
    for (const Chip& chip : kChips)
        if (chip_id >= chip.first_id && chip_id <= chip.last_id) return chip;
    return kChips[kChipRows - 1];  // not reached: the rows cover every identifier
}

const char* chip_name(uint8_t chip_id) {
    return find(chip_id).name;
}

size_t name_index(uint8_t chip_id) {
    const char* name = chip_name(chip_id);
    size_t i = 0;
    while (std::strcmp(kChips[i].name, name) != 0) ++i;
    return i;
}

const Chip* board_chip(uint16_t vendor_id, uint16_t device_id) {
    for (const Chip& chip : kChips)
        for (const PciId& id : chip.boards)
            if (id.vendor_id == vendor_id && id.device_id == device_id) return &chip;
    return nullptr;
}

}  // namespace tv::chips
