/*
 * Runs 4-byte EEPROM transfers in simulated time, one at a time. start() copies the registers into
 * transfer_ and schedules the finish; settle() later calls complete(), which moves the data and
 * flips the flag in the address register. Whether a transfer can finish is judged once, in
 * start().
 */
#include "platform/sim/vpd_engine.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint16_t kFlag = 0x8000;

uint32_t size_window(uint32_t our_reg2) {
    // Code 5 counts as 3, so the window is 256 << 3 = 2048 bytes.
    uint32_t code = std::min<uint32_t>((our_reg2 >> 14) & 7, 3);
    return 256u << code;
}

}  // namespace

VpdEngine::VpdEngine(const AdapterDesc& a, PciFunction& pci, Eeprom& eeprom, Clock& clock,
                     Trace* trace)
    : pci_(pci),
      eeprom_(eeprom),
      clock_(clock),
      trace_(trace),
      read_ns_(uint64_t{a.read_us} * 1000),
      write_ns_(uint64_t{a.write_us} * 1000),
      no_eeprom_(a.faults.no_eeprom),
      stuck_after_(a.faults.stuck_after) {}

bool VpdEngine::ever_completes(const Transfer& t) const {
    if (no_eeprom_) return false;
    // Reads and writes both count: with stuck_after 2, the third transfer stays pending.
    if (stuck_after_ != 0 && completed_ >= stuck_after_) return false;
    return t.write || eeprom_.readable(t.offset, t.window);
}

Effect VpdEngine::start(uint16_t address, bool window_open) {
    uint32_t our_reg2 = pci_.raw(PciFunction::kOurReg2, 4);
    Transfer t;
    t.pending = true;
    t.write = (address & kFlag) != 0;
    t.offset = address & 0x7FFF;
    t.window = size_window(our_reg2);
    t.data = t.write ? pci_.raw(PciFunction::kVpdData, 4) : 0;
    t.store = window_open && (our_reg2 >> 24) == 0;
    // Otherwise done_at stays Clock::kNever, and the transfer remains pending until another
    // start() replaces it.
    if (ever_completes(t)) {
        t.done_at = clock_.now() + (t.write ? write_ns_ : read_ns_);
        clock_.schedule(t.done_at);
    }
    transfer_ = t;
    Effect e;
    e.violation = t.write && !window_open;
    return e;
}

void VpdEngine::settle(uint64_t now) {
    if (!transfer_.pending) return;
    if (now < transfer_.done_at) {
        clock_.schedule(transfer_.done_at);
        return;
    }
    complete();
}

void VpdEngine::complete() {
    Transfer& t = transfer_;
    uint32_t address = pci_.raw(PciFunction::kVpdAddress, 2);
    if (t.write) {
        // With store false nothing reaches the EEPROM or the trace, yet the flag still clears and
        // completed_ still rises.
        if (t.store && eeprom_.write4(t.offset, t.window, t.data) && trace_)
            trace_->eeprom_write(t.offset, t.data);
        address &= ~uint32_t{kFlag};
    } else {
        pci_.set_raw(PciFunction::kVpdData, 4, eeprom_.read4(t.offset, t.window));
        address |= kFlag;
    }
    pci_.set_raw(PciFunction::kVpdAddress, 2, address);
    ++completed_;
    t.pending = false;
}

}  // namespace sim
