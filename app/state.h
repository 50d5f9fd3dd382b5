// The tool's state, in three named parts: the options (read from the
// command line once, then only read), the open adapter, and the EEPROM with
// the image buffers. The main module holds the run's one instance of each
// (talvovpd::state, app/talvovpd.h) and hands the steps the parts they work
// on; vpdutil gets the adapter. The names are those the tool has always used.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <optional>

#include "common/slot.h"
#include "mtlib/chips.h"
#include "mtlib/mtlib.h"

namespace tv::talvovpd {

// Room for a file name or an interface name: the system's limit on a path,
// terminating zero included. A longer text is kept cut to fit: no file can
// have such a name (RawFileNameTooLong), and no interface name is that long.
inline constexpr int kRawFileNameMax = PATH_MAX;

// The values of `opcode`, one per command; -l has none (DeviceList).
enum CommandCode : int {
    kNoCommand = -1,
    kReadToFile = 0,    // -R
    kProgramFile = 1,   // -P
    kSaveMacFile = 2,   // -G
    kErase = 3,         // -e
    kVerifyFile = 4,    // -V
    kCompareFile = 5,   // -c
    kShowMac = 6,       // -a
    kOverwriteMac = 7,  // -M alone
};

// The adapter table the scan filters by: entry 0 is filled by -y/-z, then
// the supported adapters (chips::kSupportedIds), then the all-zero end.
using CardIdEntry = chips::PciId;
inline constexpr int card_number = static_cast<int>(chips::kSupportedCount) + 2;
using CardTable = std::array<CardIdEntry, card_number>;
constexpr CardTable card_table() {
    CardTable table{};  // entries 0 and card_number - 1 stay all zero
    for (size_t i = 0; i < chips::kSupportedCount; ++i) table[i + 1] = chips::kSupportedIds[i];
    return table;
}

struct Options {
    char RawFileName[kRawFileNameMax] = {};           // the file of -R, -P, -V or -c
    bool RawFileNameTooLong = false;                  // that name was cut to fit RawFileName
    int opcode = kNoCommand;                          // a CommandCode
    int unique_cmd = 0;                               // commands given; more than one is refused
    int unique_dev_selection = 0;                     // selections given; more than one is refused
    bool DeviceList = false;                          // -l
    char NetworkInterface[kRawFileNameMax] = {};      // -n
    int bus_number = -1;                              // -b, or -1
    int dev_number = -1;                              // -d, or -1
    int dev_index = -1;                               // -x, or -1
    std::optional<slot::SlotPattern> slot_selection;  // -s
    int erase_data = 0;                               // -e fill value (low byte)
    int overwrite_mac_addr = 0;                       // -M given
    char mac_addr[16] = {};                           // -M text, 12 hex digits
    int mac_addr_ok = 1;                              // 0 when the -M text has the wrong length
    bool UseIo = false;                               // -m: register file through I/O ports
    uint16_t IoBase = 0;                              // -i port base, or 0 for the BAR's
    bool OptVerbose = false;                          // -v
    bool OptDebug = false;                            // -w
    bool OptWriteChanges = false;                     // -u: -P writes only what differs
    CardTable CardId = card_table();                  // the table, with -y/-z in entry 0
};

struct Adapter {
    mtlib::mtlib_handle_t mtlib_handle = nullptr;  // the library, null while not open
    const chips::Chip* chip = nullptr;             // the open adapter's row, once prepared
    uint16_t PciBase = 0;                          // register-file offset of the mirror
    uint16_t TstCrlRegAddr = 0;                    // the test control register
    int mac_num = 1;                               // 1 or 2 ports
};

inline constexpr int kBufferSize = 2048;
struct Eeprom {
    int32_t VpdRomSize = 0;                   // EEPROM size in bytes, set by sizing
    int32_t RawLen = 0;                       // valid bytes in RawDataBuffer
    uint8_t RawDataBuffer[kBufferSize] = {};  // the image, zero beyond RawLen
    uint8_t VerifyBuffer[kBufferSize] = {};   // read-back and comparison
};

}  // namespace tv::talvovpd
