// Controller: the 16 KiB register file of one adapter, as memory or the I/O
// window shows it.
//
// Its model of the chips (where the mirror lies, which byte holds the port
// count) is its own and deliberately not read from the programs' chip table
// (mtlib/chips.h): it is the oracle the tests check that table against.
//
//   0004h       reset register: writing 1 puts the adapter into reset (reads
//               01h), writing 2 takes it out: the next 3 reads still show 01h,
//               then it reads 02h (never, with reset_stuck, nor with
//               reset_stuck_after_reload once the loader has been started
//               by 8200h since power-on). Power-on: 02h.
//               Other values are ignored. Reset touches no other register.
//   0100h, 0108h, 0110h, 0F24h, 0FA4h
//               MAC address registers (6 bytes each), protected
//   011Ah       port count for chips other than B3h..B7h: bit 0 set = one port
//   011Bh       chip identifier
//   011Eh       port count for chips B3h..B7h: 3 = two ports, 1 = one port
//   0158h       test control register: 2 opens a write window
//   1C00h (chip identifier above B2h) or 0380h: a 256-byte mirror of the
//               configuration space; accesses there are configuration
//               accesses of the function, of the same width
//   the rest    plain storage, zero at power-on
// The port count bytes and the chip identifier are read-only.
//
// A write that touches a protected register (MAC address registers here,
// OurReg2 and the loader control register in the mirror) takes effect only
// while the test control register holds 2; otherwise the whole write is
// dropped (Effect::dropped). The configuration loader's writes bypass the rule.
// Offsets wrap at 16 KiB.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sim/machine_desc.h"
#include "platform/sim/pci_function.h"

namespace sim {

class Controller {
public:
    static constexpr uint32_t kReset = 0x0004;
    static constexpr uint32_t kPortsA = 0x011A;
    static constexpr uint32_t kChipId = 0x011B;
    static constexpr uint32_t kPortsB = 0x011E;
    static constexpr uint32_t kTestControl = 0x0158;
    static constexpr uint32_t kSize = 0x4000;
    static constexpr uint32_t kWindowSelect = 0;   // I/O window port offset of the select register
    static constexpr uint32_t kDirectPorts = 128;  // port offsets that show the registers directly

    Controller(const AdapterDesc& a, PciFunction& pci);

    uint32_t mirror_base() const { return mirror_; }
    bool write_window_open() const { return regs_[kTestControl] == 2; }

    // The mirror (the VPD registers among them) is read inline.
    uint32_t read(uint32_t off, int width) {
        off %= kSize;
        if (in_mirror(off, width)) return pci_.read(off - mirror_, width);
        return read_bytes(off, width);
    }
    Effect write(uint32_t off, int width, uint32_t value, Origin origin);

    // The register-file offset that I/O window port offset 1..255 shows:
    // offsets below 128 directly, the others in the selected 128-byte window.
    uint32_t port_register(uint32_t port_offset) const {
        if (port_offset < kDirectPorts) return port_offset;
        return (uint32_t{io_window_} * kDirectPorts + port_offset - kDirectPorts) % kSize;
    }
    // The configuration loader was started (8200h): with
    // reset_stuck_after_reload the adapter never leaves reset from now on.
    void reload_started() { reloaded_ = true; }

    // The window select register of the I/O window (port offset 0).
    uint8_t io_window() const { return io_window_; }
    void set_io_window(uint8_t w) { io_window_ = w; }

private:
    enum class Byte : uint8_t { Plain, ReadOnly, Reset, Mac, Mirror };
    enum class ResetState : uint8_t { Running, InReset, Leaving };

    Byte kind(uint32_t off) const;
    bool in_mirror(uint32_t off, int width) const {
        return off - mirror_ < 256 && off + static_cast<uint32_t>(width) - mirror_ <= 256;
    }
    bool touches_protected(uint32_t off, int width) const;
    uint32_t read_bytes(uint32_t off, int width);
    uint8_t read_byte(uint32_t off);
    void write_byte(uint32_t off, uint8_t value, Origin origin, Effect& e);
    uint8_t reset_read();
    void reset_write(uint8_t value);

    std::vector<uint8_t> regs_;
    PciFunction& pci_;
    uint32_t mirror_;
    bool reset_stuck_;
    bool reset_stuck_after_reload_;
    bool reloaded_ = false;
    ResetState reset_ = ResetState::Running;
    int leave_reads_ = 0;
    uint8_t io_window_ = 0;
};

}  // namespace sim
