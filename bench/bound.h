// The bound: the least simulated time a command can take under the latency
// model, from the transfers and delays the protocol requires. It is computed
// from transfer counts and the model alone, never from a run.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// The device's pace: what one access, one 4-byte read and one 4-byte write cost.
struct Model {
    uint32_t access_ns = 0;
    uint32_t read_us = 0;
    uint32_t write_us = 0;
};

enum class Command {
    Read,
    Program,
    ProgramMac,
    Verify,
    Compare,
    Erase,
    Mac,             // -M alone
    ProgramChanges,  // -P -u: only the double words that differ written
    ShowMac,         // -a
    Export,          // -G
};

struct Transfers {
    long reads = 0;
    long writes = 0;
};

// The transfers of the sizing probe walk for an EEPROM of `size` bytes
// (probe base 0): the base read, the verified pattern write, per probe the
// saved read, the verified probe write, the check read and the verified
// restoring write, and the verified write that puts the base back.
Transfers sizing_transfers(int size);
// The transfers of the command after sizing: the full read; or each verified
// write with its read-back followed by the full read-back; for -M alone the
// full read, the verified writes of the `changed` double words whose content
// the patch changes, and the full read-back (for -P -u: the `changed` double
// words in which the image differs from the EEPROM); none for -a and -G.
Transfers command_transfers(Command command, int size, int changed = 0);
// Whether the command restarts the configuration loader.
bool runs_loader(Command command);

// BIOS timer ticks: the tick count at simulated time t, and the time at
// which tick m begins (one tick is 65536 / 1193182 s).
uint64_t tick_at(uint64_t t_ns);
uint64_t tick_start_ns(uint64_t tick);
// The end of mt_delay(n) called at t: the (n div 50 + 1)-th tick after t.
uint64_t delay_end_ns(uint64_t t_ns, int n);

// The bound of the transfers alone (sizing and command): the earliest time
// at which a loader command can start the loader.
uint64_t transfer_bound_ns(Command command, int size, const Model& model, int changed = 0);
// The bound of the whole run in nanoseconds.
uint64_t bound_ns(Command command, int size, const Model& model, int changed = 0);

const char* command_name(Command command);

}  // namespace bench
