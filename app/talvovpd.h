// talvovpd, the tool's main module: the run's state, main, the option
// parser's use, DoIt with the adapter's selection and set-up, the command
// steps and the tool's Error. Its files: talvovpd.cpp (state, options, main,
// DoIt, the command table, Error), talvovpd_adapter.cpp (scan, selection,
// naming, open, preparation), talvovpd_eeprom.cpp and talvovpd_image.cpp
// (the steps).
#pragma once

#include <cstdint>

#include "app/state.h"
#include "mtlib/mtlib.h"
#include "talvovpd_version.h"

namespace tv::talvovpd {

inline constexpr const char* MyName = "TALVOVPD";
// The banner's version text, " vVERSION (beta) (YYYYMMDD)" of the release.
inline constexpr const char* Version = " v" TALVOVPD_VERSION " (beta) (" TALVOVPD_RELEASE_DAY ")";
// Step titles print the file name in a field this wide.
inline constexpr int kFileNameField = 12;

// The run's state: main parses the options into it, DoIt opens and prepares
// the adapter and the steps fill the EEPROM part. Error closes the library of
// state.adapter.
struct State {
    Options options;
    Adapter adapter;
    Eeprom eeprom;
};
extern State state;

// Restores the run's state (state = State{}) and the interrupt module's to
// their program-start values.
void reset_state();

// --- Program flow -------------------------------------------------------------
[[noreturn]] int main(int argc, char** argv);
[[noreturn]] void Usage();
// Reads the command line into `options` (fresh, as Options{} has it) and
// validates it; a command line that is refused prints the usage text and
// ends the run with status 1. From then on the options are only read.
void parse_options(int argc, char** argv, Options& options);
// Scan, selection, open and set-up of the adapter, sizing, the command, the
// identity lines (returns early after -l's table).
void DoIt(const Options& options, Adapter& adapter, Eeprom& eeprom);
// Sets chip, PciBase, TstCrlRegAddr and mac_num from the open adapter's chip
// identifier (the chip table's row).
void prepare_adapter(Adapter& adapter);
// Runs the steps of the options' command (after sizing; before the identity
// lines).
void run_command(const Options& options, const Adapter& adapter, Eeprom& eeprom);
// The tool's Error: flushes standard output, writes "ERROR %03d: %s\n" to
// standard error, closes the library and ends the run with status 1.
[[noreturn]] void Error(const char* message, int code);
// Ends the step's verbose line with "[failed]", then talvovpd::Error.
[[noreturn]] void fail_step(const char* message, int code);
// Composes "<text>" + "\nMTLIB: <library text>" + "\n" (the library's
// last-failure text) in one buffer and returns it, for Error.
const char* with_library_text(mtlib::mtlib_handle_t handle, const char* text);

// --- The adapter (talvovpd_adapter.cpp) ---------------------------------------
// Scans for the adapters of the options' table and lists them (-l, or
// several and no selection) or opens the one selected into `adapter`. False
// when -l's table is all the run does.
bool open_selected(const Options& options, Adapter& adapter);
// The identity lines after the command (vendor, device, MAC address, subsystem
// IDs; -a the MAC address alone) and the finish line.
void print_identity(const Options& options, const Adapter& adapter);

// --- Command steps -------------------------------------------------------------
void GetEepromSize(const Adapter& adapter, Eeprom& eeprom);
void ReadRawData(const Adapter& adapter, Eeprom& eeprom);
void ProgRawData(const Adapter& adapter, Eeprom& eeprom);
// Programs like ProgRawData, but writes only the double words in which
// RawDataBuffer differs from the EEPROM's content; -M alone leaves that
// content in VerifyBuffer, -P -u has it read here first. Then the whole
// EEPROM is read back and compared.
void ProgChangedData(const Options& options, const Adapter& adapter, Eeprom& eeprom);
void VerifyEEPROMData(const Options& options, const Adapter& adapter, Eeprom& eeprom);
void erase_eeprom(const Options& options, const Adapter& adapter, Eeprom& eeprom);
void RunConfigLoader(const Adapter& adapter);
void ReadRawFile(const Options& options, Eeprom& eeprom);
void WriteRawFile(const Options& options, const Eeprom& eeprom);
void PatchMacAddress(const Options& options, const Adapter& adapter, Eeprom& eeprom);
void GetMacAddress(const Adapter& adapter);

}  // namespace tv::talvovpd
