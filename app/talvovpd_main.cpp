// main: Windows check, command line, validation, banner, library open,
// DoIt, library close.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/exit.h"
#include "app/getopt.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"

namespace tv::talvovpd {
namespace {

using mtutil::CardId;

// Turns the command line into the program's global option state and runs the one command it
// selects. ParseOptions takes the letters one by one and only then checks them together, so
// options may come in any order. Each handler stores its values and raises a counter, and validate
// refuses the line when a counter shows two commands or two device selections. The main routine
// parses first, then opens the library, runs DoIt and closes the library again.
constexpr const char* kOptions = "P:R:V:c:n:b:d:x:M:h?alwvGmne*y:z:i:";

// "%i": decimal, 0x hexadecimal or leading-0 octal. A value that does not
// parse leaves the variable unchanged; one out of range is clamped.
void scan_int(const char* text, int& value) {
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16. Text after the number is
    // ignored, so "12ab" gives 12.
    long long v = std::strtoll(text, &end, 0);
    if (end == text) return;
    // strtoll itself stops at the long long limits, so even longer numbers end up clamped here
    // too.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
}

// "%x": hexadecimal, with or without 0x. Returns false when nothing parses.
bool scan_hex(const char* text, unsigned& value) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 16);
    if (end == text) return false;
    // Keeps the low 32 bits: "123456789" becomes 0x23456789.
    value = static_cast<unsigned>(v);
    return true;
}

// The destination must hold kRawFileNameMax bytes, as RawFileName and NetworkInterface do. A text
// of exactly that length is refused, since its terminator would not fit; the copy relies on Usage
// not returning.
void copy_text(char* destination, const char* text) {
    if (std::strlen(text) >= static_cast<size_t>(kRawFileNameMax)) Usage();
    std::strcpy(destination, text);
}

// Sets opcode unconditionally, so a file command given after -M replaces the 7 that -M chose.
void set_file_command(int code, const char* file) {
    copy_text(RawFileName, file);
    opcode = code;
    ++unique_cmd;
}

void set_command(int code) {
    opcode = code;
    ++unique_cmd;
}

// Leaves unique_cmd alone, so -M can go along with a file command such as -P. Only the length is
// checked here; the digits are checked when the image is patched. A wrong length is remembered in
// mac_addr_ok for that step to report, and opcode stays as it was.
void take_mac_address(const char* text) {
    overwrite_mac_addr = 1;
    if (std::strlen(text) != 12) {
        mac_addr_ok = 0;
        return;
    }
    std::memcpy(mac_addr, text, 12);
    mac_addr[12] = '\0';
    // -M becomes a command of its own only when no earlier option set opcode.
    if (opcode == -1) opcode = 7;
}

void take_erase_value(const char* text) {
    set_command(3);
    unsigned v;
    // The value is optional, so text may be null; erase_data then keeps its default 0.
    if (text != nullptr && scan_hex(text, v)) erase_data = static_cast<int>(v);
}

void take_id(const char* text, uint16_t& field) {
    unsigned v;
    // Only the low 16 bits are kept: "12345" gives 0x2345. Unparsable text leaves the field as it
    // was.
    if (scan_hex(text, v)) field = static_cast<uint16_t>(v);
}

void take_io_base(const char* text) {
    unsigned v;
    // The low byte is dropped, so "1234" gives 0x1200.
    if (scan_hex(text, v)) IoBase = static_cast<uint16_t>(v) & 0xFF00;
}

void take_selection_option(int letter, const char* arg) {
    switch (letter) {
        case 'n':
            copy_text(NetworkInterface, arg);
            ++unique_dev_selection;
            break;
        case 'x':
            scan_int(arg, dev_index);
            ++unique_dev_selection;
            break;
        case 'b':
            // -b and -d together make one selection, so only the first of the pair counts: with
            // "-b 1 -d 2", -b finds dev_number at -1 and counts, then -d finds bus_number at 1 and
            // does not.
            if (dev_number == -1) ++unique_dev_selection;
            scan_int(arg, bus_number);
            break;
        case 'd':
            if (bus_number == -1) ++unique_dev_selection;
            scan_int(arg, dev_number);
            break;
    }
}

void take_option(int letter, const char* arg) {
    switch (letter) {
        case 'R':
            set_file_command(0, arg);
            break;
        case 'P':
            set_file_command(1, arg);
            break;
        case 'V':
            set_file_command(4, arg);
            break;
        case 'c':
            set_file_command(5, arg);
            break;
        case 'G':
            set_command(2);
            break;
        case 'e':
            take_erase_value(arg);
            break;
        case 'a':
            set_command(6);
            break;
        case 'l':
            // Listing has no opcode; it is known by this flag alone, which has_command tests
            // separately.
            DeviceList = true;
            ++unique_cmd;
            break;
        case 'M':
            take_mac_address(arg);
            break;
        case 'n':
        case 'x':
        case 'b':
        case 'd':
            take_selection_option(letter, arg);
            break;
        case 'y':
            take_id(arg, CardId[0].vendor_id);
            break;
        case 'z':
            take_id(arg, CardId[0].device_id);
            break;
        case 'm':
            UseIo = true;
            break;
        case 'i':
            take_io_base(arg);
            break;
        case 'v':
            OptVerbose = true;
            break;
        case 'w':
            OptDebug = true;
            break;
        default:
            Usage();  // -h, -?, and every parse error
    }
}

// Opcodes 0, 1, 4 and 5 are covered by the file name, so a file command with an empty name is no
// command.
bool has_command() {
    return RawFileName[0] != '\0' || DeviceList || opcode == 2 || opcode == 3 || opcode == 6 ||
           opcode == 7;
}

void validate(int argc) {
    // Words left over after the options are refused.
    if (getopt::optind < argc) Usage();
    if (unique_cmd > 1) Usage();
    if (unique_dev_selection > 1) Usage();
    if (!has_command()) Usage();
}

}  // namespace

void ParseOptions(int argc, char** argv) {
    int letter;
    while ((letter = getopt::getopt(argc, argv, kOptions)) != -1)
        take_option(letter, getopt::optarg);
    validate(argc);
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
    // Asking for help also ends with exit code 1.
    exit_program(1);
}

int main(int argc, char** argv) {
    if (mtutil::QlDgWinCheck()) {
        std::fprintf(stderr,
                     "ERROR %03d: This version of %s is not able to run in Windows Environment "
                     "!!!\n",
                     2, MyName);
        exit_program(1);
    }
    ParseOptions(argc, argv);
    // Has to follow ParseOptions, because -v is not known before.
    mtutil::v_print("\n%s %s\n\n", MyName, Version);
    int rc = mtlib::mtlib_init(&mtlib_handle);
    // The library's own result serves as the error code.
    if (rc != 0) Error("Initialize manufacturing tool library failed\n", rc);
    DoIt();
    if (mtlib_handle != nullptr) mtlib::mtlib_finit(mtlib_handle);
    exit_program(0);
}

}  // namespace tv::talvovpd
