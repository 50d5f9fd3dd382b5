// talvovpd, the tool's main module: option state, image buffers, the EEPROM
// globals, main, DoIt and the command steps.
#pragma once

#include <climits>
#include <cstdint>

#include "mtlib/mtlib.h"

namespace tv::talvovpd {

// --- Option state (set by main from the command line) -----------------------
inline constexpr const char* MyName = "TALVOVPD";
inline constexpr const char* Version = " v1.14.4.2 (beta) (20060130)";
// Room for a file name or an interface name: the system's limit on a path,
// terminating zero included. A longer text is kept cut to fit: no file can
// have such a name (RawFileNameTooLong), and no interface name is that long.
inline constexpr int kRawFileNameMax = PATH_MAX;

extern char RawFileName[kRawFileNameMax];
extern bool RawFileNameTooLong;  // the file name given was cut to fit RawFileName
extern int opcode;               // -1 none, 0 -R, 1 -P, 2 -G, 3 -e, 4 -V, 5 -c, 6 -a, 7 -M alone
extern int unique_cmd;
extern int unique_dev_selection;
extern bool DeviceList;
extern char NetworkInterface[kRawFileNameMax];
extern int bus_number;
extern int dev_number;
extern int dev_index;
extern int erase_data;
extern int overwrite_mac_addr;
extern char mac_addr[16];
extern int mac_addr_ok;
extern bool UseIo;
extern uint16_t IoBase;
extern bool OptVerbose;
extern bool OptDebug;
extern mtlib::mtlib_handle_t mtlib_handle;

// --- Buffers and EEPROM globals ---------------------------------------------
inline constexpr int kBufferSize = 2048;
extern uint8_t RawDataBuffer[kBufferSize];
extern uint8_t VerifyBuffer[kBufferSize];
extern int32_t RawLen;
extern int32_t VpdRomSize;
extern uint16_t PciBase;
extern uint16_t TstCrlRegAddr;
extern int mac_num;
extern char ErrMsg[512];

// Restores every global of this module to its program-start value.
void reset_state();

// --- Program flow -------------------------------------------------------------
[[noreturn]] int main(int argc, char** argv);
[[noreturn]] void Usage();
// Reads the command line into the option state and validates it; a command
// line that is refused prints the usage text and ends the run with status 1.
void ParseOptions(int argc, char** argv);
void DoIt();
// Runs the steps of `opcode` (after sizing; before the identity lines).
void RunCommand();
// The tool's Error: flushes standard output, writes "ERROR %03d: %s\n" to
// standard error, closes the library and ends the run with status 1.
[[noreturn]] void Error(const char* message, int code);

// --- Command steps (no arguments; they work on the globals) ----------------
void GetEepromSize();
void ReadRawData();
void ProgRawData();
void VerifyEEPROMData();
void EraseEEPROM();
void RunConfigLoader();
void ReadRawFile();
void WriteRawFile();
void PatchMacAddress();
void GetMacAddress();

}  // namespace tv::talvovpd
