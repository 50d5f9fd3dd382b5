// The supported adapters of this PC as the line sees them before it touches
// any: slot, IDs, chip, the tool's port count and the MAC address the adapter
// shows now.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "line/store/mac.h"

namespace talvoline {

struct Board {
    int bus = 0;
    int device = 0;
    int function = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t device_id = 0;
    std::uint8_t chip_id = 0;
    std::string chip;      // the tool's chip name, e.g. "Talvo2"
    int ports = 1;         // as the tool counts them for -M
    Mac mac = 0;           // MAC address 1 as the registers show it now
    bool readable = true;  // false: the register reads failed (chip, ports, mac unknown)

    std::string slot() const;  // "BB:DD.F"
};

// Finds the adapters of the tool's supported-adapter table on the backend the
// tool would use (TALVOVPD_SIM or the Linux host), in slot order. The
// hardware is only read: configuration headers and, through the library's
// peek, the chip identifier, the port register and MAC address 1 (no claim,
// no reset, no write), so adapters that another run holds are listed too.
// The work is done in a child process, whose failure (a bad machine file, no
// PCI access) comes back as SurveyFailed with what it printed.
std::vector<Board> survey_boards();

class SurveyFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace talvoline
