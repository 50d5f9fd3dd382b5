// VpdEngine: the controller's VPD interface, which turns a write of the VPD
// address register into a 4-byte TWSI transfer with the EEPROM.
//
// Flag clear in the written value: a read of the four bytes at the offset;
// the flag sets once read_us of simulated time have passed, and the data
// register then holds the bytes (byte at the offset in bits 0..7). Flag set:
// a write of the data register's value (as it is at that moment); the flag
// clears once write_us have passed. A new address write while a transfer is
// pending replaces it: the old one never completes.
//
// A write stores its bytes only inside a write window and while bits 24..31
// of OurReg2 are 0; it completes in any case. A write outside a write window
// is a discipline violation (Effect::violation). The EEPROM address of each
// byte is (offset + i) modulo the size in OurReg2 bits 14..16 (256 << code;
// codes above 3 count as 3), then modulo the EEPROM size; the size code is
// taken when the transfer starts.
//
// Faults: no_eeprom (nothing completes), stuck_after N (after N completed
// transfers nothing completes), and those of the Eeprom (unreadable, flip,
// write_protect, and the decoding faults write_also, redirect, disturb).
#pragma once

#include <cstdint>

#include "platform/sim/clock.h"
#include "platform/sim/eeprom.h"
#include "platform/sim/machine_desc.h"
#include "platform/sim/pci_function.h"
#include "platform/sim/trace.h"

namespace sim {

class VpdEngine {
public:
    VpdEngine(const AdapterDesc& a, PciFunction& pci, Eeprom& eeprom, Clock& clock, Trace* trace);

    // The VPD address register now holds `address`: start its transfer.
    Effect start(uint16_t address, bool window_open);
    // Completes the pending transfer when its time has come, else schedules it.
    void settle(uint64_t now);
    bool pending() const { return transfer_.pending; }

private:
    struct Transfer {
        bool pending = false;
        bool write = false;
        bool store = false;
        uint16_t offset = 0;
        uint32_t data = 0;
        uint32_t window = 0;
        uint64_t done_at = Clock::kNever;
    };

    bool ever_completes(const Transfer& t) const;
    void complete();

    PciFunction& pci_;
    Eeprom& eeprom_;
    Clock& clock_;
    Trace* trace_;
    uint64_t read_ns_, write_ns_;
    bool no_eeprom_;
    uint32_t stuck_after_;
    uint32_t completed_ = 0;
    Transfer transfer_;
};

}  // namespace sim
