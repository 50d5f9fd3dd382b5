#include "platform/sim/pci_function.h"

namespace sim {
namespace {

bool touches(uint32_t off, int width, uint32_t start, uint32_t len) {
    return off < start + len && start < off + static_cast<uint32_t>(width);
}

}  // namespace

void PciFunction::set_raw(uint32_t off, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) cfg_[off + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool PciFunction::is_protected(uint32_t off, int width) {
    return touches(off, width, kOurReg2, 4) || touches(off, width, kLoaderControl, 2);
}

Effect PciFunction::write(uint32_t off, int width, uint32_t value, Origin origin) {
    Effect e;
    if (origin != Origin::Loader && is_protected(off, width) && !hooks_.write_window_open()) {
        e.dropped = true;
        return e;
    }
    const auto& mask = origin == Origin::Loader ? loader_mask_ : bios_mask_;
    for (int i = 0; i < width; ++i) {
        auto b = static_cast<uint8_t>(value >> (8 * i));
        uint8_t m = mask[off + i];
        cfg_[off + i] = static_cast<uint8_t>((cfg_[off + i] & ~m) | (b & m));
    }
    if (touches(off, width, kCommand, 2) || touches(off, width, 0x10, 0x18)) update_decoding();
    if (origin == Origin::Loader) return e;
    if (touches(off, width, kVpdAddress, 2))
        e.merge(hooks_.vpd_address_written(static_cast<uint16_t>(raw(kVpdAddress, 2))));
    if (touches(off, width, kLoaderControl, 2)) {
        e.loader = static_cast<int32_t>(raw(kLoaderControl, 2));
        hooks_.loader_control_written(static_cast<uint16_t>(e.loader));
    }
    return e;
}

}  // namespace sim
