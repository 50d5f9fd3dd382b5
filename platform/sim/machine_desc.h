// The validated description of a simulated machine, as the machine file gives
// it. MachineFile fills it; Machine and the adapter parts are built from it.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

struct FlipFault {
    uint32_t offset = 0;  // EEPROM byte address (after the wrap)
    uint8_t mask = 0;     // bits that come back inverted on every VPD read
};

// Two blocks of the EEPROM tied by a fault of its address decoding: the
// `length` bytes at `offset` and as many at `to`.
struct BlockFault {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t to = 0;
};

struct DisturbFault {
    uint32_t offset = 0;  // an EEPROM address in the 16-byte page whose writes disturb
    uint8_t mask = 0;     // bits cleared in every byte of the page below it
};

struct Faults {
    bool no_eeprom = false;                 // no VPD transfer ever completes
    std::vector<uint32_t> unreadable;       // start addresses whose reads never complete
    bool write_protect = false;             // writes complete, nothing is stored
    std::vector<FlipFault> flip;            // read data with bits inverted
    std::vector<BlockFault> write_also;     // writes into a block also store in another
    std::vector<BlockFault> redirect;       // reads and writes of a block reach another instead
    std::vector<DisturbFault> disturb;      // writes into a page clear bits of the page below
    uint32_t stuck_after = 0;               // completed transfers before the engine stops; 0: never
    bool reset_stuck = false;               // the adapter never leaves reset
    bool reset_stuck_after_reload = false;  // ... once the loader has been started by 8200h
    bool cfg_fails = false;                 // every BIOS configuration access fails
};

// One base address register slot as listed in `bars`.
enum class BarKind { None, Mem32, Mem64, Io };

struct AdapterDesc {
    int line = 0;  // line of the [[adapter]] header
    uint8_t bus = 0, device = 0, function = 0;
    uint16_t vendor_id = 0, device_id = 0;
    uint16_t subsystem_vendor_id = 0x1F5A, subsystem_id = 0x0001;
    uint8_t chip_id = 0;
    int ports = 2;
    std::vector<BarKind> bars = {BarKind::Mem64, BarKind::Io};
    uint32_t mem_base = 0;  // used only when `bars` holds a memory entry
    uint32_t io_base = 0;   // used only when `bars` holds an I/O entry
    bool pcie = true;
    uint32_t eeprom_size = 0;
    std::filesystem::path eeprom_image;  // resolved against the machine file's folder
    int eeprom_image_line = 0;
    bool image_exists = false;  // found on disk during validation
    uint32_t read_us = 600;
    uint32_t write_us = 5000;
    Faults faults;

    uint16_t bus_devfn() const { return static_cast<uint16_t>(bus << 8 | device << 3 | function); }
    bool has_bar(bool io) const {
        for (BarKind k : bars)
            if ((k == BarKind::Io) == io && k != BarKind::None) return true;
        return false;
    }
    bool has_mem_bar() const { return has_bar(false); }
    bool has_io_bar() const { return has_bar(true); }
};

struct HostDesc {
    bool pci_bios = true;
    uint8_t int2f_1600_al = 0x00;
    uint8_t int2f_4680_al = 0x80;
    uint16_t dos_true_version = 0x0007;
    uint32_t access_ns = 1000;
    uint32_t sleep_overshoot_us = 60;  // median lateness of a platform sleep
    uint32_t sleep_jitter_us = 0;      // ordinary lateness spread evenly over +-this
    uint32_t sleep_outlier_every = 0;  // one sleep in each run of this many is an outlier (0: none)
    uint32_t sleep_outlier_us = 0;     // the lateness of an outlier
    uint64_t sleep_seed = 1;           // seeds the draws of jitter and outlier places
    bool real_sleeps = false;          // sleeps taken on the host, timed by its clock
    bool realtime = false;             // simulated time held to the wall clock
    uint32_t signal_after_writes = 0;  // the write after which the run gets `signal` (0: never)
    int signal = SIGINT;               // SIGINT, SIGTERM, SIGHUP or SIGQUIT
};

struct MachineDesc {
    std::string path;  // the machine file as named by the caller
    HostDesc host;
    std::vector<AdapterDesc> adapters;  // in file order
};

}  // namespace sim
