// talvovpd, the tool's main module: option state, image buffers, the EEPROM
// globals, main, DoIt and the command steps.
#pragma once

#include <climits>
#include <cstdint>

#include "mtlib/mtlib.h"
#include "talvovpd_version.h"

namespace tv::talvovpd {

// --- Option state (set by main from the command line) -----------------------
inline constexpr const char* MyName = "TALVOVPD";
// The banner's version text, " vVERSION (beta) (YYYYMMDD)" of the release.
inline constexpr const char* Version = " v" TALVOVPD_VERSION " (beta) (" TALVOVPD_RELEASE_DAY ")";
// Room for a file name or an interface name: the system's limit on a path,
// terminating zero included. A longer text is kept cut to fit: no file can
// have such a name (RawFileNameTooLong), and no interface name is that long.
inline constexpr int kRawFileNameMax = PATH_MAX;
// Step titles print the file name in a field this wide.
inline constexpr int kFileNameField = 12;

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

extern char RawFileName[kRawFileNameMax];       // the file of -R, -P, -V or -c
extern bool RawFileNameTooLong;                 // that name was cut to fit RawFileName
extern int opcode;                              // a CommandCode
extern int unique_cmd;                          // commands given; more than one is refused
extern int unique_dev_selection;                // selections given; more than one is refused
extern bool DeviceList;                         // -l
extern char NetworkInterface[kRawFileNameMax];  // -n
extern int bus_number;                          // -b, or -1
extern int dev_number;                          // -d, or -1
extern int dev_index;                           // -x, or -1
extern int erase_data;                          // -e fill value (low byte)
extern int overwrite_mac_addr;                  // -M given
extern char mac_addr[16];                       // -M text, 12 hex digits
extern int mac_addr_ok;                         // 0 when the -M text has the wrong length
extern bool UseIo;                              // -m: register file through I/O ports
extern uint16_t IoBase;                         // -i port base, or 0 for the BAR's
extern bool OptVerbose;                         // -v
extern bool OptDebug;                           // -w
extern bool OptWriteChanges;                    // -u: -P writes only what differs
extern mtlib::mtlib_handle_t mtlib_handle;      // the library, null while not open

// --- Buffers and EEPROM globals ---------------------------------------------
inline constexpr int kBufferSize = 2048;
extern uint8_t RawDataBuffer[kBufferSize];  // the image, zero beyond RawLen
extern uint8_t VerifyBuffer[kBufferSize];   // read-back and comparison
extern int32_t RawLen;                      // valid bytes in RawDataBuffer
extern int32_t VpdRomSize;                  // EEPROM size in bytes, set by sizing
extern uint16_t PciBase;                    // register-file offset of the mirror
extern uint16_t TstCrlRegAddr;              // the test control register
extern int mac_num;                         // 1 or 2 ports

// Restores every global of this module to its program-start value.
void reset_state();

// --- Program flow -------------------------------------------------------------
[[noreturn]] int main(int argc, char** argv);
[[noreturn]] void Usage();
// Reads the command line into the option state and validates it; a command
// line that is refused prints the usage text and ends the run with status 1.
void parse_options(int argc, char** argv);
void DoIt();
// Sets PciBase, TstCrlRegAddr and mac_num from the open adapter's chip.
void prepare_adapter();
// Runs the steps of `opcode` (after sizing; before the identity lines).
void run_command();
// The tool's Error: flushes standard output, writes "ERROR %03d: %s\n" to
// standard error, closes the library and ends the run with status 1.
[[noreturn]] void Error(const char* message, int code);
// Ends the step's verbose line with "[failed]", then talvovpd::Error.
[[noreturn]] void fail_step(const char* message, int code);

// --- Command steps (no arguments; they work on the globals) ----------------
void GetEepromSize();
void ReadRawData();
void ProgRawData();
// Programs like ProgRawData, but writes only the double words in which
// RawDataBuffer differs from the EEPROM's content; -M alone leaves that
// content in VerifyBuffer, -P -u has it read here first. Then the whole
// EEPROM is read back and compared.
void ProgChangedData();
void VerifyEEPROMData();
void erase_eeprom();
void RunConfigLoader();
void ReadRawFile();
void WriteRawFile();
void PatchMacAddress();
void GetMacAddress();

}  // namespace tv::talvovpd
