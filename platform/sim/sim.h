// The simulated machine: a PC with a PCI BIOS and Talvo adapters, described
// by a machine file (TOML). See docs/sim-machine.md for the file and model.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "mtlib/platform.h"

namespace sim {

// A machine file that cannot be read or is malformed. what() is the one line
// the tool prints: "<file>:<line>: <problem>" (line 0 when there is none).
class MachineFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The simulated machine as a platform backend.
class SimPlatform : public platform::Platform {
public:
    // Simulated time since the machine was loaded, in nanoseconds.
    virtual uint64_t now_ns() const = 0;
    // Of that, the time spent in the program's sleeps: the rest is the time
    // it kept the processor (its accesses), an estimate of its CPU share on
    // a host.
    virtual uint64_t asleep_ns() const = 0;
    // The platform sleeps taken, and the register reads made (memory and
    // port reads of a register file; configuration reads not counted).
    virtual uint64_t sleeps() const = 0;
    virtual uint64_t register_reads() const = 0;
    // The simulated time at which a configuration loader was last started
    // (the loader control register written with its start value), 0 when
    // none was since the machine was loaded.
    virtual uint64_t loader_started_ns() const = 0;
};

// Loads and validates the machine file, opens (or creates) the EEPROM image
// files and runs the power-on configuration load of every adapter. When
// trace_path is not empty, one line per platform access is appended to it.
// Throws MachineFileError.
std::unique_ptr<SimPlatform> load_machine(const std::string& path, const std::string& trace_path);

}  // namespace sim
