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

}  // namespace tv::chips
