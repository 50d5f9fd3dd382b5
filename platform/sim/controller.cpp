/*
 * Models the register file as bytes, each classed by kind. Wider accesses are split into bytes in
 * little-endian order, except that writes inside the configuration mirror go to pci_ in one piece.
 * Plain bytes live in regs_, while the reset register is a small state machine that reads also
 * move on. Origin and the write window decide whether protected bytes may change.
 */
#include "platform/sim/controller.h"

namespace sim {
namespace {

constexpr uint32_t kMacSets[] = {0x0100, 0x0108, 0x0110, 0x0F24, 0x0FA4};
constexpr int kReadsToLeaveReset = 3;
constexpr uint8_t kInReset = 0x01;
constexpr uint8_t kRunning = 0x02;

bool two_port_byte_chip(uint8_t chip) {
    return chip >= 0xB3 && chip <= 0xB7;
}

}  // namespace

Controller::Controller(const AdapterDesc& a, PciFunction& pci)
    : regs_(kSize, 0),
      pci_(pci),
      mirror_(a.chip_id > 0xB2 ? 0x1C00 : 0x0380),
      reset_stuck_(a.faults.reset_stuck),
      reset_stuck_after_reload_(a.faults.reset_stuck_after_reload) {
    regs_[kChipId] = a.chip_id;
    // The two chip families encode the port count differently: 3 means two ports in kPortsB, while
    // 0 means two ports in kPortsA.
    if (two_port_byte_chip(a.chip_id))
        regs_[kPortsB] = a.ports == 2 ? 3 : 1;
    else
        regs_[kPortsA] = a.ports == 2 ? 0 : 1;
}

Controller::Byte Controller::kind(uint32_t off) const {
    // The subtraction is unsigned, so an offset below the mirror wraps to a huge number and fails
    // the test. The same trick bounds each MAC set: 0100h..0105h match, 0106h does not.
    if (off - mirror_ < 256) return Byte::Mirror;
    if (off == kReset) return Byte::Reset;
    if (off == kPortsA || off == kChipId || off == kPortsB) return Byte::ReadOnly;
    for (uint32_t base : kMacSets)
        if (off - base < 6) return Byte::Mac;
    return Byte::Plain;
}

uint32_t Controller::read_bytes(uint32_t off, int width) {
    uint32_t v = 0;
    // Offsets wrap at the end of the register file. Reading the reset byte has a side effect, so
    // it counts even as part of a wider read.
    for (int i = 0; i < width; ++i) v |= uint32_t{read_byte((off + i) % kSize)} << (8 * i);
    return v;
}

uint8_t Controller::read_byte(uint32_t off) {
    switch (kind(off)) {
        case Byte::Mirror:
            return static_cast<uint8_t>(pci_.read(off - mirror_, 1));
        case Byte::Reset:
            return reset_read();
        default:
            return regs_[off];
    }
}

bool Controller::touches_protected(uint32_t off, int width) const {
    for (int i = 0; i < width; ++i) {
        uint32_t b = (off + i) % kSize;
        Byte k = kind(b);
        if (k == Byte::Mac || (k == Byte::Mirror && PciFunction::is_protected(b - mirror_, 1)))
            return true;
    }
    return false;
}

Effect Controller::write(uint32_t off, int width, uint32_t value, Origin origin) {
    off %= kSize;
    // This comes before the window test below, so pci_ gets the origin and has to apply its own
    // protection.
    if (in_mirror(off, width)) return pci_.write(off - mirror_, width, value, origin);
    Effect e;
    // One protected byte drops the whole access, so no part of it is written.
    if (origin != Origin::Loader && !write_window_open() && touches_protected(off, width)) {
        e.dropped = true;
        return e;
    }
    for (int i = 0; i < width; ++i)
        write_byte((off + i) % kSize, static_cast<uint8_t>(value >> (8 * i)), origin, e);
    return e;
}

void Controller::write_byte(uint32_t off, uint8_t value, Origin origin, Effect& e) {
    switch (kind(off)) {
        case Byte::Mirror:
            e.merge(pci_.write(off - mirror_, 1, value, origin));
            break;
        case Byte::Reset:
            reset_write(value);
            break;
        case Byte::ReadOnly:
            break;
        default:
            regs_[off] = value;
    }
}

uint8_t Controller::reset_read() {
    switch (reset_) {
        case ResetState::InReset:
            return kInReset;
        case ResetState::Leaving:
            // After the request to leave reset, three reads still give 01h and the fourth gives
            // 02h. Without reads the state stays Leaving.
            if (leave_reads_ > 0) {
                --leave_reads_;
                return kInReset;
            }
            reset_ = ResetState::Running;
            return kRunning;
        default:
            return kRunning;
    }
}

void Controller::reset_write(uint8_t value) {
    // Writing 1 enters reset from any state, even while leaving it. Writing 2 counts only in reset
    // and is ignored under a stuck fault; other values do nothing.
    if (value == 1) {
        reset_ = ResetState::InReset;
    } else if (value == 2 && reset_ == ResetState::InReset && !reset_stuck_ &&
               !(reset_stuck_after_reload_ && reloaded_)) {
        reset_ = ResetState::Leaving;
        leave_reads_ = kReadsToLeaveReset;
    }
}

}  // namespace sim
