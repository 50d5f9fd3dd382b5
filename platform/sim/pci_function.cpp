// PciFunction: the power-on layout of the configuration space (values and
// the writable bits of every register, see pci_function.h for the map), the
// writes and their side effects, and the decoding of the base address
// registers.
#include "platform/sim/pci_function.h"

namespace sim {
namespace {

constexpr uint32_t kMemAddressMask = 0xFFFFC000;  // 16 KiB window
constexpr uint32_t kIoAddressMask = 0xFFFFFF00;   // 256-port window
constexpr uint32_t kMem64Type = 0x4;
constexpr uint32_t kIoType = 0x1;
constexpr uint32_t kOurReg2PowerOn = 0x8000C000;  // size code 3, bits 24..31 = 80h

// Half-open ranges: a 2-byte access at 0x0E ends where the bars begin at 0x10 and does not touch
// them; a 4-byte access there does.
bool touches(uint32_t off, int width, uint32_t start, uint32_t len) {
    return off < start + len && start < off + static_cast<uint32_t>(width);
}

}  // namespace

// The layout is built with set_raw and set_mask, which bypass write(), so no hook is called during
// construction.
PciFunction::PciFunction(const AdapterDesc& a, ConfigHooks& hooks) : hooks_(hooks) {
    build_layout(a);
    update_decoding();
}

// Sets the same mask for both origins. A difference for the loader must therefore be applied after
// the last set_mask on that register, or it is overwritten.
void PciFunction::set_mask(uint32_t off, int width, uint32_t mask) {
    for (int i = 0; i < width; ++i) {
        bios_mask_[off + i] = static_cast<uint8_t>(mask >> (8 * i));
        loader_mask_[off + i] = bios_mask_[off + i];
    }
}

void PciFunction::build_layout(const AdapterDesc& a) {
    set_raw(0x00, 2, a.vendor_id);
    set_raw(0x02, 2, a.device_id);
    set_mask(kCommand, 2, 0x0007);
    set_raw(0x06, 2, 0x0010);
    set_raw(0x08, 4, 0x02000001);
    set_mask(0x0C, 2, 0xFFFF);
    build_bars(a);
    set_raw(0x2C, 2, a.subsystem_vendor_id);
    set_raw(0x2E, 2, a.subsystem_id);
    set_raw(0x34, 1, 0x48);
    set_raw(0x3C, 2, 0x010B);
    set_mask(0x3C, 1, 0xFF);
    set_raw(kOurReg2, 4, kOurReg2PowerOn);
    set_mask(kOurReg2, 4, 0xFFFFFFFF);
    build_capabilities(a);
    // The loader may also set the identity registers.
    for (uint32_t off : {0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x2C, 0x2D, 0x2E, 0x2F})
        loader_mask_[off] = 0xFF;
    // Comes last: it needs the bar offsets found by build_bars and the type bits already in the
    // registers.
    assign_resources();
}

// Only the first memory bar and the first I/O bar are remembered for decoding; 0 stands for none,
// as the registers start at 0x10. For mem64 followed by io, the memory bar is at 0x10, its upper
// half at 0x14 and the I/O bar at 0x18.
void PciFunction::build_bars(const AdapterDesc& a) {
    uint32_t off = 0x10;
    for (BarKind k : a.bars) {
        if (k == BarKind::Mem32 || k == BarKind::Mem64) {
            set_raw(off, 4, k == BarKind::Mem64 ? kMem64Type : 0);
            // The type bits lie outside the mask, so they survive writes: all ones written to a
            // mem64 bar read back as 0xFFFFC004, from which a BIOS works out the 0x4000 window.
            set_mask(off, 4, kMemAddressMask);
            if (k == BarKind::Mem64) set_mask(off + 4, 4, 0xFFFFFFFF);
            if (mem_bar_ == 0) {
                mem_bar_ = off;
                mem_bar64_ = k == BarKind::Mem64;
            }
        } else if (k == BarKind::Io) {
            set_raw(off, 4, kIoType);
            set_mask(off, 4, kIoAddressMask);
            if (io_bar_ == 0) io_bar_ = off;
        }
        off += k == BarKind::Mem64 ? 8 : 4;
    }
    mem_base_ = a.mem_base;
    io_base_ = a.io_base;
}

void PciFunction::build_capabilities(const AdapterDesc& a) {
    set_raw(0x48, 4, 0x00035001);  // power management, next 50h, version 3
    set_mask(0x4C, 2, 0xFFFF);
    set_raw(0x50, 2, a.pcie ? 0xE003 : 0x0003);  // VPD, next E0h or end
    set_mask(kVpdAddress, 2, 0xFFFF);
    set_mask(kVpdData, 4, 0xFFFFFFFF);
    set_mask(kLoaderControl, 2, 0xFFFF);
    // Undoes for the loader what set_mask just allowed: its writes leave the VPD registers and the
    // loader control unchanged.
    for (uint32_t off = kVpdAddress; off < kVpdData + 4; ++off) loader_mask_[off] = 0;
    loader_mask_[kLoaderControl] = loader_mask_[kLoaderControl + 1] = 0;
    if (a.pcie) set_raw(0xE0, 4, 0x00020010);  // PCI Express, version 2, end of list
}

// Replaces only the address bits: base 0xF0000000 in a mem64 bar gives 0xF0000004 with an upper
// half of 0. Of the low three command bits, memory and I/O are set to match the bars present, and
// bus mastering is cleared.
void PciFunction::assign_resources() {
    uint16_t command = 0;
    if (mem_bar_) {
        set_raw(mem_bar_, 4, (raw(mem_bar_, 4) & ~kMemAddressMask) | mem_base_);
        if (mem_bar64_) set_raw(mem_bar_ + 4, 4, 0);
        command |= 0x2;
    }
    if (io_bar_) {
        set_raw(io_bar_, 4, (raw(io_bar_, 4) & ~kIoAddressMask) | io_base_);
        command |= 0x1;
    }
    set_raw(kCommand, 2, (raw(kCommand, 2) & ~0x7u) | command);
    update_decoding();
}

// Clears only the writable bits of the bars, so their types stay. The bases remain in mem_base_
// and io_base_, from which assign_resources can restore them.
void PciFunction::clear_for_reload() {
    set_raw(kCommand, 2, 0);
    for (uint32_t off = 0x10; off < 0x28; ++off)
        cfg_[off] &= static_cast<uint8_t>(~bios_mask_[off]);
    update_decoding();
}

void PciFunction::update_decoding() {
    uint32_t command = raw(kCommand, 2);
    // A limit of 0 means nothing is decoded, and it stays so unless the enable bit is set and the
    // base is usable: non-zero, below 4 GiB for memory, and at most 0xFF00 for I/O.
    mem_limit_ = io_limit_ = 0;
    if (mem_bar_) {
        mem_window_ = raw(mem_bar_, 4) & kMemAddressMask;
        bool high_zero = !mem_bar64_ || raw(mem_bar_ + 4, 4) == 0;
        if ((command & 0x2) && mem_window_ != 0 && high_zero) mem_limit_ = kRegisterFileSize;
    }
    if (io_bar_) {
        io_window_ = raw(io_bar_, 4) & kIoAddressMask;
        if ((command & 0x1) && io_window_ != 0 && io_window_ <= 0xFF00) io_limit_ = kIoWindowSize;
    }
}

void PciFunction::set_raw(uint32_t off, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) cfg_[off + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool PciFunction::is_protected(uint32_t off, int width) {
    return touches(off, width, kOurReg2, 4) || touches(off, width, kLoaderControl, 2);
}

Effect PciFunction::write(uint32_t off, int width, uint32_t value, Origin origin) {
    Effect e;
    // Tested before any byte changes: a write that touches a protected register with even one byte
    // is dropped whole while the window is closed.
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
    // Loader writes change registers and decoding but never start a VPD transfer or reach the
    // loader control hook.
    if (origin == Origin::Loader) return e;
    // The hooks get the whole register after masking, not the value written, so a one-byte write
    // still passes on all 16 bits.
    if (touches(off, width, kVpdAddress, 2))
        e.merge(hooks_.vpd_address_written(static_cast<uint16_t>(raw(kVpdAddress, 2))));
    if (touches(off, width, kLoaderControl, 2)) {
        e.loader = static_cast<int32_t>(raw(kLoaderControl, 2));
        hooks_.loader_control_written(static_cast<uint16_t>(e.loader));
    }
    return e;
}

}  // namespace sim
