// PciFunction: the 256-byte configuration space of one adapter and the
// address decoding of its base address registers.
//
// Power-on layout:
//   00h vendor ID, 02h device ID          read-only (the loader may set them)
//   04h command: bits 0..2 writable (I/O, memory, bus master); the firmware
//       turns on I/O and memory decoding for the windows it assigned
//   06h status 0010h (capability list)   08h revision 01h, class code 020000h
//   0Ch cache line size, 0Dh latency timer: writable storage
//   10h.. base address registers as `bars` lists them: "mem32" a 32-bit and
//       "mem64" a 64-bit memory BAR (bits 2..1 = 10b, upper half writable,
//       decoding only while it is 0) for the 16 KiB register file, "io" an I/O
//       BAR (bit 0 set) for the 256-port window, "none" 0. Only the address
//       bits of the window size are writable, so writing all ones reads back
//       the size mask (FFFFC000h, FFFFC004h, FFFFFF01h). The first memory and
//       the first I/O entry get mem_base / io_base and decode; further ones
//       start at 0 and decode nothing. An address of 0 never decodes.
//   2Ch subsystem vendor ID, 2Eh subsystem ID: read-only (the loader may set them)
//   34h capability pointer 48h           3Ch interrupt line (writable), 3Dh pin 01h
//   44h OurReg2, 32 bits, protected; power-on 8000C000h (size code 3, bits 24..31 80h)
//   48h power management capability (ID 01h, next 50h), 4Ch control/status (writable)
//   50h VPD capability (ID 03h, next E0h with `pcie`, else 0): 52h VPD address
//       register, 54h VPD data register
//   5Ah configuration loader control register, 16 bits, protected
//   E0h PCI Express capability (ID 10h, capability register 0002h) with `pcie`
//   everything else reads 0 and ignores writes.
//
// Protected registers take a write only while the controller's test control
// register holds 2; otherwise the write is dropped (Effect::dropped). Writes
// of the configuration loader (Origin::Loader) bypass that rule and may also
// set the IDs, the revision and class code and the subsystem IDs.
#pragma once

#include <array>
#include <cstdint>

#include "platform/sim/machine_desc.h"
#include "platform/sim/trace.h"

namespace sim {

// Who writes: the program (BIOS, memory or ports) or the configuration loader.
enum class Origin { Software, Loader };

// What the function's registers trigger in the rest of the adapter.
class ConfigHooks {
public:
    virtual bool write_window_open() const = 0;
    // The VPD address register was written; it holds `value`.
    virtual Effect vpd_address_written(uint16_t value) = 0;
    // The loader control register was written with `value`.
    virtual void loader_control_written(uint16_t value) = 0;

protected:
    ~ConfigHooks() = default;
};

class PciFunction {
public:
    static constexpr uint32_t kCommand = 0x04;
    static constexpr uint32_t kOurReg2 = 0x44;
    static constexpr uint32_t kVpdAddress = 0x52;
    static constexpr uint32_t kVpdData = 0x54;
    static constexpr uint32_t kLoaderControl = 0x5A;
    static constexpr uint32_t kRegisterFileSize = 0x4000;
    static constexpr uint32_t kIoWindowSize = 0x100;

    PciFunction(const AdapterDesc& a, ConfigHooks& hooks);

    // An access of `width` bytes (1, 2 or 4) at off; off + width <= 256.
    uint32_t read(uint32_t off, int width) const { return raw(off, width); }
    Effect write(uint32_t off, int width, uint32_t value, Origin origin);

    // Storage without side effects, for the VPD engine. Inline: it is the
    // last step of every register read, the VPD poll included.
    uint32_t raw(uint32_t off, int width) const {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) v |= uint32_t{cfg_[off + i]} << (8 * i);
        return v;
    }
    void set_raw(uint32_t off, int width, uint32_t value);

    // True when the access touches OurReg2 or the loader control register.
    static bool is_protected(uint32_t off, int width);

    // The firmware's assignment at power-on: BARs at mem_base / io_base,
    // decoding on for the assigned windows.
    void assign_resources();
    // A configuration reload clears the command register and the BAR addresses.
    void clear_for_reload();

    uint16_t vendor_id() const { return static_cast<uint16_t>(raw(0x00, 2)); }
    uint16_t device_id() const { return static_cast<uint16_t>(raw(0x02, 2)); }

    // The register-file offset of physical address `phys`, while memory
    // decoding is on and the memory BAR points at its 16 KiB window.
    bool decodes_memory(uint32_t phys, uint32_t& offset) const {
        offset = phys - mem_window_;
        return offset < mem_limit_;
    }
    // The port offset (0..255) of `port`, while I/O decoding is on and the I/O
    // BAR points at its window.
    bool decodes_io(uint16_t port, uint32_t& offset) const {
        offset = uint32_t{port} - io_window_;
        return offset < io_limit_;
    }

private:
    void build_layout(const AdapterDesc& a);
    void build_bars(const AdapterDesc& a);
    void build_capabilities(const AdapterDesc& a);
    void set_mask(uint32_t off, int width, uint32_t mask);
    void update_decoding();

    std::array<uint8_t, 256> cfg_{};
    std::array<uint8_t, 256> bios_mask_{};    // writable bits for BIOS and mirror writes
    std::array<uint8_t, 256> loader_mask_{};  // writable bits for the loader
    ConfigHooks& hooks_;
    uint32_t mem_bar_ = 0;  // offset of the register-file BAR, 0 when none
    bool mem_bar64_ = false;
    uint32_t io_bar_ = 0;  // offset of the I/O window BAR, 0 when none
    uint32_t mem_base_ = 0, io_base_ = 0;
    uint32_t mem_window_ = 0, mem_limit_ = 0;  // limit 0: not decoding
    uint32_t io_window_ = 0, io_limit_ = 0;
};

}  // namespace sim
