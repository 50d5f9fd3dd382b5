// talvovpd, the tool's main module: the run's state, main, the option
// parser's use and the command line's validation, DoIt, the command table
// and the tool's Error.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/exit.h"
#include "app/getopt.h"
#include "app/interrupt.h"
#include "app/mtutil.h"
#include "app/progress.h"
#include "app/talvovpd.h"
#include "common/slot.h"
#include "mtlib/platform.h"

namespace tv::talvovpd {

// --- State ------------------------------------------------------------------

State state;  // the run's options, adapter and EEPROM (talvovpd.h)

void reset_state() {
    state = State{};
    interrupt::reset_state();
    progress::reset_state();
}

// --- Command line -----------------------------------------------------------

namespace {

// The letters of the usage text, and -s (a PCI address pattern, slot.h),
// which the usage text leaves out: the usage text stays as it always was.
constexpr const char* kOptions = "P:R:V:c:n:b:d:x:M:h?alwvGmne*y:z:i:s:u";

// "%i": decimal, 0x hexadecimal or leading-0 octal. A value that does not
// parse leaves the variable unchanged; one out of range is clamped.
void scan_int(const char* text, int& value) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 0);
    if (end == text) return;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
}

// "%x": hexadecimal, with or without 0x. Returns false when nothing parses.
bool scan_hex(const char* text, unsigned& value) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 16);
    if (end == text) return false;
    value = static_cast<unsigned>(v);
    return true;
}

// Copies an option's text into a buffer of kRawFileNameMax bytes, cut to fit
// when longer. False when it was cut.
bool copy_text(char* destination, const char* text) {
    const size_t length = std::strlen(text);
    const size_t kept = std::min(length, static_cast<size_t>(kRawFileNameMax - 1));
    std::memcpy(destination, text, kept);
    destination[kept] = '\0';
    return kept == length;
}

void set_file_command(Options& o, CommandCode code, const char* file) {
    o.RawFileNameTooLong = !copy_text(o.RawFileName, file);
    o.opcode = code;
    ++o.unique_cmd;
}

void set_command(Options& o, CommandCode code) {
    o.opcode = code;
    ++o.unique_cmd;
}

void take_mac_address(Options& o, const char* text) {
    o.overwrite_mac_addr = 1;
    if (std::strlen(text) != 12) {
        o.mac_addr_ok = 0;
        return;
    }
    std::memcpy(o.mac_addr, text, 12);
    o.mac_addr[12] = '\0';
    if (o.opcode == kNoCommand) o.opcode = kOverwriteMac;
}

void take_erase_value(Options& o, const char* text) {
    set_command(o, kErase);
    unsigned v;
    if (text != nullptr && scan_hex(text, v)) o.erase_data = static_cast<int>(v);
}

void take_id(const char* text, uint16_t& field) {
    unsigned v;
    if (scan_hex(text, v)) field = static_cast<uint16_t>(v);
}

void take_io_base(Options& o, const char* text) {
    unsigned v;
    if (scan_hex(text, v)) o.IoBase = static_cast<uint16_t>(v) & 0xFF00;
}

void take_selection_option(Options& o, int letter, const char* arg) {
    switch (letter) {
        case 'n':
            // Cut to fit, a name still matches no interface, as it is too
            // long for any interface name.
            copy_text(o.NetworkInterface, arg);
            ++o.unique_dev_selection;
            break;
        case 'x':
            scan_int(arg, o.dev_index);
            ++o.unique_dev_selection;
            break;
        case 'b':
            if (o.dev_number == -1) ++o.unique_dev_selection;
            scan_int(arg, o.bus_number);
            break;
        case 'd':
            if (o.bus_number == -1) ++o.unique_dev_selection;
            scan_int(arg, o.dev_number);
            break;
        case 's':
            o.slot_selection = slot::parse_slot(arg);
            if (!o.slot_selection) {
                std::fprintf(stderr,
                             "talvovpd: -s '%s' is not a PCI address as lspci -s takes it "
                             "(BB:DD.F in hexadecimal; a part may be left out or be *)\n",
                             arg);
                Usage();
            }
            ++o.unique_dev_selection;
            break;
    }
}

void take_option(Options& o, int letter, const char* arg) {
    switch (letter) {
        case 'R':
            set_file_command(o, kReadToFile, arg);
            break;
        case 'P':
            set_file_command(o, kProgramFile, arg);
            break;
        case 'V':
            set_file_command(o, kVerifyFile, arg);
            break;
        case 'c':
            set_file_command(o, kCompareFile, arg);
            break;
        case 'G':
            set_command(o, kSaveMacFile);
            break;
        case 'e':
            take_erase_value(o, arg);
            break;
        case 'a':
            set_command(o, kShowMac);
            break;
        case 'l':
            o.DeviceList = true;
            ++o.unique_cmd;
            break;
        case 'M':
            take_mac_address(o, arg);
            break;
        case 'n':
        case 'x':
        case 'b':
        case 'd':
        case 's':
            take_selection_option(o, letter, arg);
            break;
        case 'y':
            take_id(arg, o.CardId[0].vendor_id);
            break;
        case 'z':
            take_id(arg, o.CardId[0].device_id);
            break;
        case 'm':
            o.UseIo = true;
            break;
        case 'i':
            take_io_base(o, arg);
            break;
        case 'v':
            o.OptVerbose = true;
            break;
        case 'w':
            o.OptDebug = true;
            break;
        case 'u':
            o.OptWriteChanges = true;
            break;
        default:
            Usage();  // -h, -?, and every parse error
    }
}

bool has_command(const Options& o) {
    return o.RawFileName[0] != '\0' || o.DeviceList || o.opcode == kSaveMacFile ||
           o.opcode == kErase || o.opcode == kShowMac || o.opcode == kOverwriteMac;
}

void validate(const Options& o, int argc) {
    if (getopt::optind < argc) Usage();
    if (o.unique_cmd > 1) Usage();
    if (o.unique_dev_selection > 1) Usage();
    if (!has_command(o)) Usage();
    // -u changes how -P programs; -M alone always writes only the changes.
    if (o.OptWriteChanges && o.opcode != kProgramFile && o.opcode != kOverwriteMac) Usage();
}

}  // namespace

void parse_options(int argc, char** argv, Options& o) {
    int letter;
    while ((letter = getopt::getopt(argc, argv, kOptions)) != -1)
        take_option(o, letter, getopt::optarg);
    validate(o, argc);
}

void Usage() {
    std::printf("\n%s %s\n\n", MyName, Version);
    std::printf("Usage:\n");
    std::printf("------\n");
    std::printf(
        "%s -R file|P file|V file|c file|G|e [val]|a|M addr|l|h|? [-n name | -x index | -b bus "
        "-d dev][-y YYYY -z ZZZZ][-m [-i AAAA]][-v][-w]\n\n",
        MyName);
    std::printf("\t-R file   Read EEPROM content to file.\n");
    std::printf("\t-P file   Program EEPROM with raw file and verify it.\n");
    std::printf("\t-V file   Verify EEPROM content against RAW file.\n");
    std::printf("\t-c file   Verify EEPROM content against RAW file (excl. MAC addr).\n");
    std::printf("\t-e [val]  Erase EEPROM (using <val> or 0) and verify it.\n");
    std::printf("\t-G        Save current MAC addr, SVID & SDID to 'macaddr.txt.'\n");
    std::printf("\t-a        Show current MAC address.\n");
    std::printf("\t-M addr   Overwrite MAC address (MAC addr format: 025f3c112233).\n");
    std::printf("\t-n name   Network interface name - e.g. Talvo#1\n");
    std::printf("\t-b bus    Network interface bus number\n");
    std::printf("\t-d dev    Network interface device number\n");
    std::printf("\t-x index  Network interface list index\n");
    std::printf("\t-y YYYY   Specify PCI Vendor Id\n");
    std::printf("\t-z ZZZZ   Specify PCI Device Id\n");
    std::printf("\t-i AAAA   Specify I/O address (def: from config. space)\n");
    std::printf("\t-m        Run I/O mapped\n");
    std::printf("\t-l        Network interface list\n");
    std::printf("\t-v        Verbose mode\n");
    std::printf("\t-h|?      Print this help\n");
    exit_program(1);
}

int main(int argc, char** argv) {
    interrupt::install(talvovpd::Error);
    platform::set_console_hook(mtutil::end_open_line);
    platform::current().set_line_writer(mtutil::backend_line);
    if (mtutil::QlDgWinCheck()) {
        std::fprintf(stderr,
                     "ERROR %03d: This version of %s is not able to run in Windows Environment "
                     "!!!\n",
                     2, MyName);
        exit_program(1);
    }
    parse_options(argc, argv, state.options);
    progress::open_from_environment();
    const Options& options = state.options;
    mtutil::set_verbose(options.OptVerbose);
    mtutil::set_debug(options.OptDebug);
    platform::current().set_verbose(options.OptVerbose);  // -v names what a search leaves out
    mtutil::v_print("\n%s %s\n\n", MyName, Version);
    Adapter& adapter = state.adapter;
    int rc = mtlib::mtlib_init(&adapter.mtlib_handle);
    if (rc != 0) talvovpd::Error("Initialize manufacturing tool library failed\n", rc);
    DoIt(options, adapter, state.eeprom);
    if (adapter.mtlib_handle != nullptr) mtlib::mtlib_finit(adapter.mtlib_handle);
    exit_program(0);
}

// --- The run ------------------------------------------------------------------

void DoIt(const Options& options, Adapter& adapter, Eeprom& eeprom) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!open_selected(options, adapter)) return;
    prepare_adapter(adapter);
    interrupt::safe_point();
    GetEepromSize(adapter, eeprom);
    run_command(options, adapter, eeprom);
    interrupt::safe_point();
    print_identity(options, adapter);
}

// --- Command table ----------------------------------------------------------

void run_command(const Options& options, const Adapter& adapter, Eeprom& eeprom) {
    switch (options.opcode) {
        case kReadToFile:
            ReadRawData(adapter, eeprom);
            WriteRawFile(options, eeprom);
            break;
        case kProgramFile:
            ReadRawFile(options, eeprom);
            if (options.overwrite_mac_addr) PatchMacAddress(options, adapter, eeprom);
            if (options.OptWriteChanges)
                ProgChangedData(options, adapter, eeprom);
            else
                ProgRawData(adapter, eeprom);
            RunConfigLoader(adapter);
            break;
        case kSaveMacFile:
            GetMacAddress(adapter);
            break;
        case kErase:
            erase_eeprom(options, adapter, eeprom);
            break;
        case kVerifyFile:
        case kCompareFile:
            VerifyEEPROMData(options, adapter, eeprom);
            break;
        case kOverwriteMac:
            ReadRawData(adapter, eeprom);
            // What the EEPROM holds, so that only the patched double words
            // are written.
            std::memcpy(eeprom.VerifyBuffer, eeprom.RawDataBuffer, sizeof eeprom.VerifyBuffer);
            if (options.overwrite_mac_addr) PatchMacAddress(options, adapter, eeprom);
            ProgChangedData(options, adapter, eeprom);
            RunConfigLoader(adapter);
            break;
        case kShowMac:  // the identity lines show the MAC address
        default:
            break;
    }
}

// --- Fatal errors -----------------------------------------------------------

void Error(const char* message, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR %03d: %s\n", code, message);
    if (state.adapter.mtlib_handle != nullptr) mtlib::mtlib_finit(state.adapter.mtlib_handle);
    exit_program(1);
}

void fail_step(const char* message, int code) {
    mtutil::print_status(mtutil::Status::failed);
    talvovpd::Error(message, code);
}

}  // namespace tv::talvovpd
