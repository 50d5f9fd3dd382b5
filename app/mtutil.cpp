// mtutil: the console helpers and the module's own Error, the refusal to run
// under Windows, the supported-adapter table, adapter naming and search,
// mt_delay, and the VPD routines over the image library that end the run on
// malformed VPD.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/exit.h"
#include "app/interrupt.h"
#include "app/mtutil.h"
#include "app/pacing.h"
#include "app/talvovpd.h"
#include "mtlib/chips.h"
#include "mtlib/platform.h"
#include "mtlib/talvo_regs.h"

namespace tv::mtutil {

// --- Console -----------------------------------------------------------------

namespace {

constexpr int kStatusColumn = 55;  // the opening bracket of a status word
int line_column = 0;               // characters v_print has put on the line
int line_surplus = 0;              // of those, the overflow of wide fields
bool mid_line = false;             // standard output is not at the start of a line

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
    if (!talvovpd::OptVerbose) return;
    va_list args;
    va_start(args, format);
    print_console(true, format, args);
    va_end(args);
}

void note_wide_field(const char* text, int width) {
    if (!talvovpd::OptVerbose) return;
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
    if (!talvovpd::OptDebug) return;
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

// --- Adapter table -----------------------------------------------------------

CardIdEntry CardId[card_number];

namespace {
struct InitTable {
    InitTable() { reset_state(); }
} init_table;
}  // namespace

void reset_state() {
    line_column = line_surplus = 0;
    mid_line = false;
    CardId[0] = {0x0000, 0x0000};  // filled from the command line (-y, -z)
    for (size_t i = 0; i < chips::kSupportedCount; ++i) CardId[i + 1] = chips::kSupportedIds[i];
    CardId[card_number - 1] = {0x0000, 0x0000};  // the end of the table
}

// --- Adapter naming and search -----------------------------------------------
// Adapter naming and search: interface names "<chip name>#<n>" from the chip
// identifier (the chip table), and the search for a selected adapter.

namespace {

constexpr int kNameBuffer = 32;

// Upper-cases `text` into `out`. False when it does not fit (then it can
// never equal an interface name, which is at most 31 characters).
bool to_upper(const char* text, char (&out)[kNameBuffer]) {
    size_t n = std::strlen(text);
    if (n >= kNameBuffer) return false;
    for (size_t i = 0; i <= n; ++i) {
        char c = text[i];
        out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return true;
}

}  // namespace

int cmp_chip_name(const char* first, const char* second) {
    char a[kNameBuffer], b[kNameBuffer];
    if (!to_upper(first, a) || !to_upper(second, b)) return 1;
    return std::strcmp(a, b);
}

// Table mode (-l, and several adapters without a selection) opens and closes
// every adapter to read its chip identifier, as it always has.
//
// Search mode touches no adapter: the names come from the chip identifier
// read by mtlib_peek_in8 (no claim, no reset, no write), and an adapter
// counts as one that opens when that read succeeds, so an adapter that
// another run holds keeps its place in the numbering and the runs on the
// other adapters go on. Only a name needs the walk: a selection by bus and
// device (-b/-d) or by index (-x) reads the one record it names and nothing
// else. The selected adapter is opened afterwards by the caller, once.
int mt_search_device(mtlib::mtlib_handle_t handle, const mtlib::mtlib_pci_device* list, int count,
                     const char* name, int bus, int device, int index) {
    int counters[chips::kChipRows] = {};
    const bool table = name == nullptr;
    const bool by_name = !table && name[0] != '\0';
    if (table) {
        std::printf("Index |   Chip Name   | PCI Bus | PCI Device | Vendor-ID | Device-ID\n");
        std::printf("--------------------------------------------------------------------\n");
    }
    for (int i = 0; i < count; ++i) {
        interrupt::safe_point();  // no adapter is open between records
        const mtlib::mtlib_pci_device& record = list[i];
        const bool position = (record.bus == bus && record.device == device) || i == index;
        if (!table && !by_name && !position) continue;
        uint8_t chip_id = 0;
        if (table) {
            if (mtlib::mtlib_open_pci_device(handle, &record, 0, 0, mtlib::MTLIB_OPEN_NO_PEX_CFG) !=
                0)
                continue;
            mtlib::mtlib_in8(handle, regs::kChipId, &chip_id);
            mtlib::mtlib_close_pci_device(handle);
        } else if (mtlib::mtlib_peek_in8(handle, &record, regs::kChipId, &chip_id) != 0) {
            continue;
        }
        const size_t k = chips::name_index(chip_id);
        char interface_name[kNameBuffer];
        std::snprintf(interface_name, sizeof interface_name, "%s#%i", chips::chip_name(chip_id),
                      ++counters[k]);
        if (table) {
            std::printf("  [%i] |  %12.12s |    %i    |     %2i     |   0x%4.4x  |  0x%4.4x\n", i,
                        interface_name, record.bus, record.device, record.vendor_id,
                        record.device_id);
        } else if (cmp_chip_name(name, interface_name) == 0 || position) {
            return i;
        }
    }
    return -1;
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
