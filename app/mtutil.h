// mtutil: console helpers, the module's own Error, the Windows check,
// mt_delay, and the VPD routines that end the run on malformed VPD.
#pragma once

#include <cstdint>

#include "image/layout.h"
#include "image/patch.h"
#include "mtlib/mtlib.h"

namespace tv::mtutil {

// --- Console ------------------------------------------------------------------
// The console's modes, from the options (-v, -w): off at program start.
void set_verbose(bool on);
void set_debug(bool on);
// printf to standard output in verbose / debug mode.
void v_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void d_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One progress dot in verbose mode.
void Progress();

// The status word that ends a verbose step line.
enum class Status { ok, failed, none };
// Ends the verbose line with "[ok]", "[failed]" or "[none]", its opening
// bracket in column 55: the blanks before it are counted from what v_print
// has put on the line so far (progress dots included; d_print's debug
// characters are not counted). A field printed wider than its width (see
// note_wide_field) pushes the word right by as much, and a word that cannot
// stand in column 55 follows the line without blanks.
void print_status(Status status);
// Notes that `text` was printed in a field of `width` characters, so that a
// long file name moves the status word right instead of eating its blanks.
void note_wide_field(const char* text, int width);
// True while standard output stands in the middle of a line that v_print or
// d_print began (a step title with its dots, debug characters).
bool line_open();
// Ends the open line with a line feed (nothing when none is open): the
// console hook of the platform layer, called before a backend writes a line
// of its own on standard error. A status word that follows stands on a line
// of its own, still in column 55.
void end_open_line();
// The platform's line writer: ends the open line, then writes `line` (a
// finished line of the backend's own, without its line feed) and a line feed
// on standard error.
void backend_line(const char* line);
// The module's Error: flushes standard output, writes "ERROR %03d: %s\n" to
// standard error and ends the run with `code` as exit status. The library
// stays open.
[[noreturn]] void Error(const char* message, int code);

// --- Host check ---------------------------------------------------------------
int spl5();
int spl0();
void splx(int level);
// Non-zero when the host is Windows or another host the tool refuses.
int QlDgWinCheck();

// --- Delay --------------------------------------------------------------------
// Waits in units of 1/910 s, resolved to BIOS timer ticks (sleeping between
// the tick changes where the platform can).
void mt_delay(int n);

// --- VPD routines ------------------------------------------------------------
// The image library's layout, for the tool's own code.
using image::ConfigAreaIdStr;
using image::FindRomSection;
using image::IncMacAddress;
using image::kImageSizeMax;
using image::kImageSizeMin;
using image::kMacRecords;
using image::kRecordMarker;
using image::kRecordSize;
using image::kSnDataLength;
using image::kSnTailLength;
using image::kSnTailStart;
using image::kVerifyExtractMax;
using image::kVpdAreaEnd;
using image::MacRecord;
using image::ParseHexString;
using image::PigAreaIdStr;

// Offset of the first VPD-R keyword record named `keyword` (2 chars), -1 when
// not found below offset 128. Ends the run (67) on malformed VPD.
int FindVpdKey(const uint8_t* image, const char* keyword);
// Builds the verification extract; 0 on success, -1 when not verifiable.
// Ends the run (67) on malformed VPD.
int SetupDataForVerification(const uint8_t* image, int32_t length, uint8_t* destination,
                             int32_t* count);
// Serial-number tail and RV checksum from MAC address 1. Ends the run (67/68)
// on malformed VPD.
void PatchTheVpd(uint8_t* image, const uint8_t* address);
// The "VPD Data" line of a VPD patch already made; ends the run (67/68) on
// its fault.
void ReportVpdPatch(const image::VpdPatch& patch);

// Clears the module state (the console's modes and its line).
void reset_state();

}  // namespace tv::mtutil
