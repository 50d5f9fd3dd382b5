// mtutil: the console helpers and the module's own Error, the refusal to run
// under Windows, mt_delay, and the VPD routines over the image library that
// end the run on malformed VPD.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/exit.h"
#include "app/mtutil.h"
#include "app/pacing.h"
#include "mtlib/platform.h"

namespace tv::mtutil {

// --- Console -----------------------------------------------------------------

namespace {

constexpr int kStatusColumn = 55;  // the opening bracket of a status word
int line_column = 0;               // characters v_print has put on the line
int line_surplus = 0;              // of those, the overflow of wide fields
bool mid_line = false;             // standard output is not at the start of a line
bool verbose_on = false;           // -v: v_print prints
bool debug_on = false;             // -w: d_print prints

// Follows the column of the verbose line through `text` just printed.
void follow_column(const char* text, size_t n) {
    const void* last = nullptr;
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\n') last = text + i;
    if (last == nullptr) {
        line_column += static_cast<int>(n);
        return;
    }
    line_column = static_cast<int>(text + n - static_cast<const char*>(last) - 1);
    line_surplus = 0;
}

// Prints `format` with `args` to standard output; the verbose line's column
// follows the text when `follow` is set.
void print_console(bool follow, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    if (n > 0) {
        std::string text(static_cast<size_t>(n), '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, again);
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (follow) follow_column(text.data(), text.size());
        mid_line = text.back() != '\n';
    }
    va_end(again);
}

}  // namespace

void v_print(const char* format, ...) {
    if (!verbose_on) return;
    va_list args;
    va_start(args, format);
    print_console(true, format, args);
    va_end(args);
}

void note_wide_field(const char* text, int width) {
    if (!verbose_on) return;
    const int n = static_cast<int>(std::strlen(text));
    if (n > width) line_surplus += n - width;
}

void print_status(Status status) {
    static constexpr const char* kWords[] = {"[ok]", "[failed]", "[none]"};
    int blanks = kStatusColumn - 1 - (line_column - line_surplus);
    if (blanks < 0) blanks = 0;
    v_print("%*s%s\n", blanks, "", kWords[static_cast<int>(status)]);
}

void d_print(const char* format, ...) {
    if (!debug_on) return;
    va_list args;
    va_start(args, format);
    print_console(false, format, args);
    va_end(args);
}

bool line_open() {
    return mid_line;
}

void end_open_line() {
    if (!mid_line) return;
    std::fputc('\n', stdout);
    line_column = 0;
    line_surplus = 0;
    mid_line = false;
}

void backend_line(const char* line) {
    end_open_line();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line);
}

void Progress() {
    v_print(".");
}

void Error(const char* message, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR %03d: %s\n", code, message);
    exit_program(code);
}

// --- Host check --------------------------------------------------------------
// The refusal to run under Windows: three host questions, each bracketed by
// the (empty) interrupt-level pair.

int spl5() {
    return 0;
}
int spl0() {
    return 0;
}
void splx(int) {}

namespace {

// A true DOS version of 5.50 or 20.10, or a major version above 8, is what
// foreign hosts that emulate DOS answer.
bool foreign_dos(uint16_t bx) {
    uint8_t major = static_cast<uint8_t>(bx & 0xFF);
    return bx == 0x3205 || bx == 0x0A14 || major > 8;
}

}  // namespace

int QlDgWinCheck() {
    platform::Platform& host = platform::current();
    int level = spl5();
    uint8_t al = host.int2f_1600_al();
    splx(level);
    if (al != 0x00 && al != 0x80) return 1;
    level = spl5();
    al = host.int2f_4680_al();
    splx(level);
    if (al != 0x80) return 1;
    level = spl5();
    uint16_t bx = host.int21_3306_bx();
    splx(level);
    return foreign_dos(bx) ? 1 : 0;
}

// --- State -------------------------------------------------------------------

void set_verbose(bool on) {
    verbose_on = on;
}

void set_debug(bool on) {
    debug_on = on;
}

void reset_state() {
    line_column = line_surplus = 0;
    mid_line = false;
    verbose_on = debug_on = false;
}

// --- Delay -------------------------------------------------------------------
// mt_delay: a wait in units of 1/910 s on the process clock, which advances
// by 5 per BIOS timer tick (91 per second). The wait ends at the
// (n div 50 + 1)-th tick after the call. Between its readings of the clock it
// sleeps while the next tick cannot have come (pacing), so it polls only
// around each tick change.

void mt_delay(int n) {
    platform::Platform& host = platform::current();
    long end = 10 * host.process_clock() + n;
    pacing::TickWait wait;
    for (;;) {
        long now = host.process_clock();
        if (10 * now > end) return;
        wait.pause(now);
    }
}

// --- VPD routines ------------------------------------------------------------
// The image library reports malformed VPD as a fault; here it ends the run
// with the fault's own code (67/68) and the library stays open. The VPD
// patch ends its line with one status word.

namespace {

[[noreturn]] void fail(const image::Fault& fault) {
    mtutil::Error(fault.text, fault.code);
}

}  // namespace

int FindVpdKey(const uint8_t* image, const char* keyword) {
    const image::KeySearch found = image::find_vpd_key(image, keyword);
    if (found.fault) fail(found.fault);
    return found.offset;
}

int SetupDataForVerification(const uint8_t* image, int32_t length, uint8_t* destination,
                             int32_t* count) {
    const image::Extract extract =
        image::setup_verification_extract(image, length, destination, count);
    if (extract.fault) fail(extract.fault);
    return extract.verifiable ? 0 : -1;
}

void PatchTheVpd(uint8_t* image, const uint8_t* address) {
    ReportVpdPatch(image::patch_vpd(image, address));
}

void ReportVpdPatch(const image::VpdPatch& patch) {
    v_print("VPD Data: .");
    for (int i = 0; i < patch.dots; ++i) Progress();
    switch (patch.status) {
        case image::VpdPatchStatus::none:
            print_status(Status::none);
            return;
        case image::VpdPatchStatus::ok:
            print_status(Status::ok);
            return;
        case image::VpdPatchStatus::failed:
            print_status(Status::failed);
            fail(patch.fault);
        case image::VpdPatchStatus::malformed:
            fail(patch.fault);
    }
}

}  // namespace tv::mtutil
