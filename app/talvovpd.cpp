// talvovpd, the tool's main module: its state (option state, image buffers,
// EEPROM globals), main, the option parser's use and the command line's
// validation, DoIt (adapter scan, selection, open and set-up), the command
// table and the tool's Error.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "app/exit.h"
#include "app/getopt.h"
#include "app/interrupt.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "common/slot.h"
#include "mtlib/chips.h"
#include "mtlib/platform.h"
#include "mtlib/talvo_regs.h"

namespace tv::talvovpd {

// --- State ------------------------------------------------------------------

char RawFileName[kRawFileNameMax];
bool RawFileNameTooLong = false;
int opcode = kNoCommand;
int unique_cmd = 0;
int unique_dev_selection = 0;
bool DeviceList = false;
char NetworkInterface[kRawFileNameMax];
int bus_number = -1;
int dev_number = -1;
int dev_index = -1;
int erase_data = 0;
int overwrite_mac_addr = 0;
char mac_addr[16];
int mac_addr_ok = 1;
bool UseIo = false;
uint16_t IoBase = 0;
bool OptVerbose = false;
bool OptDebug = false;
bool OptWriteChanges = false;
mtlib::mtlib_handle_t mtlib_handle = nullptr;

uint8_t RawDataBuffer[kBufferSize];
uint8_t VerifyBuffer[kBufferSize];
int32_t RawLen = 0;
int32_t VpdRomSize = 0;
uint16_t PciBase = 0;
uint16_t TstCrlRegAddr = 0;
int mac_num = 1;
namespace {
char ErrMsg[512];  // an error text composed with the library's last-failure text
std::optional<slot::SlotPattern> slot_selection;  // -s, once given
}  // namespace

void reset_state() {
    RawFileName[0] = '\0';
    RawFileNameTooLong = false;
    opcode = kNoCommand;
    unique_cmd = 0;
    unique_dev_selection = 0;
    DeviceList = false;
    NetworkInterface[0] = '\0';
    bus_number = dev_number = dev_index = -1;
    erase_data = 0;
    overwrite_mac_addr = 0;
    std::memset(mac_addr, 0, sizeof mac_addr);
    mac_addr_ok = 1;
    UseIo = false;
    IoBase = 0;
    OptVerbose = OptDebug = false;
    OptWriteChanges = false;
    mtlib_handle = nullptr;
    std::memset(RawDataBuffer, 0, sizeof RawDataBuffer);
    std::memset(VerifyBuffer, 0, sizeof VerifyBuffer);
    RawLen = 0;
    VpdRomSize = 0;
    PciBase = TstCrlRegAddr = 0;
    mac_num = 1;
    ErrMsg[0] = '\0';
    slot_selection.reset();
    interrupt::reset_state();
}

// --- Command line -----------------------------------------------------------

namespace {

using mtutil::CardId;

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

void set_file_command(CommandCode code, const char* file) {
    RawFileNameTooLong = !copy_text(RawFileName, file);
    opcode = code;
    ++unique_cmd;
}

void set_command(CommandCode code) {
    opcode = code;
    ++unique_cmd;
}

void take_mac_address(const char* text) {
    overwrite_mac_addr = 1;
    if (std::strlen(text) != 12) {
        mac_addr_ok = 0;
        return;
    }
    std::memcpy(mac_addr, text, 12);
    mac_addr[12] = '\0';
    if (opcode == kNoCommand) opcode = kOverwriteMac;
}

void take_erase_value(const char* text) {
    set_command(kErase);
    unsigned v;
    if (text != nullptr && scan_hex(text, v)) erase_data = static_cast<int>(v);
}

void take_id(const char* text, uint16_t& field) {
    unsigned v;
    if (scan_hex(text, v)) field = static_cast<uint16_t>(v);
}

void take_io_base(const char* text) {
    unsigned v;
    if (scan_hex(text, v)) IoBase = static_cast<uint16_t>(v) & 0xFF00;
}

void take_selection_option(int letter, const char* arg) {
    switch (letter) {
        case 'n':
            // Cut to fit, a name still matches no interface, as it is too
            // long for any interface name.
            copy_text(NetworkInterface, arg);
            ++unique_dev_selection;
            break;
        case 'x':
            scan_int(arg, dev_index);
            ++unique_dev_selection;
            break;
        case 'b':
            if (dev_number == -1) ++unique_dev_selection;
            scan_int(arg, bus_number);
            break;
        case 'd':
            if (bus_number == -1) ++unique_dev_selection;
            scan_int(arg, dev_number);
            break;
        case 's':
            slot_selection = slot::parse_slot(arg);
            if (!slot_selection) Usage();
            ++unique_dev_selection;
            break;
    }
}

void take_option(int letter, const char* arg) {
    switch (letter) {
        case 'R':
            set_file_command(kReadToFile, arg);
            break;
        case 'P':
            set_file_command(kProgramFile, arg);
            break;
        case 'V':
            set_file_command(kVerifyFile, arg);
            break;
        case 'c':
            set_file_command(kCompareFile, arg);
            break;
        case 'G':
            set_command(kSaveMacFile);
            break;
        case 'e':
            take_erase_value(arg);
            break;
        case 'a':
            set_command(kShowMac);
            break;
        case 'l':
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
        case 's':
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
        case 'u':
            OptWriteChanges = true;
            break;
        default:
            Usage();  // -h, -?, and every parse error
    }
}

bool has_command() {
    return RawFileName[0] != '\0' || DeviceList || opcode == kSaveMacFile || opcode == kErase ||
           opcode == kShowMac || opcode == kOverwriteMac;
}

void validate(int argc) {
    if (getopt::optind < argc) Usage();
    if (unique_cmd > 1) Usage();
    if (unique_dev_selection > 1) Usage();
    if (!has_command()) Usage();
    // -u changes how -P programs; -M alone always writes only the changes.
    if (OptWriteChanges && opcode != kProgramFile && opcode != kOverwriteMac) Usage();
}

}  // namespace

void parse_options(int argc, char** argv) {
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
    exit_program(1);
}

int main(int argc, char** argv) {
    interrupt::install();
    platform::set_console_hook(mtutil::end_open_line);
    platform::current().set_line_writer(mtutil::backend_line);
    if (mtutil::QlDgWinCheck()) {
        std::fprintf(stderr,
                     "ERROR %03d: This version of %s is not able to run in Windows Environment "
                     "!!!\n",
                     2, MyName);
        exit_program(1);
    }
    parse_options(argc, argv);
    platform::current().set_verbose(OptVerbose);  // -v names what a search leaves out
    mtutil::v_print("\n%s %s\n\n", MyName, Version);
    int rc = mtlib::mtlib_init(&mtlib_handle);
    if (rc != 0) talvovpd::Error("Initialize manufacturing tool library failed\n", rc);
    DoIt();
    if (mtlib_handle != nullptr) mtlib::mtlib_finit(mtlib_handle);
    exit_program(0);
}

// --- Adapter scan, selection and set-up -------------------------------------

namespace {

using mtlib::mtlib_pci_device;
using mtlib::mtlib_pci_id;
using mtutil::card_number;
using mtutil::CardId;
using mtutil::v_print;

mtlib_pci_id* build_filter_list() {
    auto* filter = static_cast<mtlib_pci_id*>(std::calloc(card_number, sizeof(mtlib_pci_id)));
    if (filter == nullptr) talvovpd::Error("Allocate memory for device filter list failed\n", 51);
    int first = (CardId[0].vendor_id != 0 && CardId[0].device_id != 0) ? 0 : 1;
    for (int i = first, k = 0; i < card_number; ++i, ++k) {
        filter[k].vendor_id = CardId[i].vendor_id;
        filter[k].device_id = CardId[i].device_id;
    }
    return filter;
}

// Composes "<text>" + "\nMTLIB: <library text>" + "\n" in ErrMsg.
const char* with_library_text(const char* text) {
    const char* library_text = nullptr;
    if (mtlib::mtlib_get_last_error_msg(mtlib_handle, &library_text) == 0)
        std::snprintf(ErrMsg, sizeof ErrMsg, "%s\nMTLIB: %s\n", text, library_text);
    else
        std::snprintf(ErrMsg, sizeof ErrMsg, "%s\n", text);
    return ErrMsg;
}

void scan(mtlib_pci_device** list, int* count) {
    mtlib_pci_id* filter = build_filter_list();
    v_print("Scan for devices: ...");
    int rc = mtlib::mtlib_get_pci_device_list(mtlib_handle, filter, list, count);
    if (rc != 0) {
        std::free(filter);
        std::free(*list);
        *list = nullptr;
        fail_step(with_library_text("Failed to get network interface list"), rc);
    }
    mtutil::print_status(mtutil::Status::ok);
    std::free(filter);
    if (*count == 0) {
        std::free(*list);
        talvovpd::Error("No network interface found\n", 40);
    }
}

void print_hint() {
    std::printf("\nPlease add:\n");
    std::printf("   switch -n <chip_name#number> or\n");
    std::printf("   switch -x <index> or\n");
    std::printf("   switches -b <pci_bus> and -d <pci_device>\n\n");
    std::printf("   examples: talvovpd -n Talvo#1 -r vpd.raw\n");
    std::printf("             talvovpd -x 2 -r vpd.raw\n");
    std::printf("             talvovpd -b 1 -d 10 -r vpd.raw\n\n");
}

// -l, or several adapters and no selection: prints the table. Returns true
// when the run is complete (-l).
bool list_adapters(mtlib_pci_device* list, int count) {
    if (!DeviceList) std::printf("\nInformation - Multiple network interfaces on your system !\n");
    std::printf("The following interfaces have been found: \n\n");
    mtutil::mt_search_device(mtlib_handle, list, count, nullptr, -1, -1, -1);
    std::free(list);
    if (DeviceList) return true;
    print_hint();
    talvovpd::Error("More than one matching network interface found\n", 45);
}

bool same_function(const mtlib_pci_device& a, const mtlib_pci_device& b) {
    return a.bus == b.bus && a.device == b.device && a.function == b.function;
}

// -s: the record at the selected address. It counts, as with -b/-d, only
// when its chip identifier can be read without opening it (the library's
// peek: no claim, no reset, no write), so a function that matches but cannot
// be opened is "not found" (041) like any other. The adapters the tool
// reaches all lie in PCI domain 0. A function listed twice (-y/-z naming a
// supported adapter) counts once; several functions make the run stop with
// 045 after naming them.
const mtlib_pci_device* choose_slot(mtlib_pci_device* list, int count) {
    constexpr uint32_t kDomain = 0;
    int found = -1;
    bool several = false;
    std::vector<bool> usable(static_cast<size_t>(count), false);
    for (int i = 0; i < count; ++i) {
        const mtlib_pci_device& record = list[i];
        if (!slot::slot_matches(*slot_selection, kDomain, record.bus, record.device,
                                record.function))
            continue;
        uint8_t chip_id = 0;
        if (mtlib::mtlib_peek_in8(mtlib_handle, &record, regs::kChipId, &chip_id) != 0) continue;
        usable[static_cast<size_t>(i)] = true;
        if (found < 0)
            found = i;
        else if (!same_function(list[found], record))
            several = true;
    }
    if (found >= 0 && !several) return &list[found];
    if (several) {
        std::printf("\nThese network interfaces match the selection:\n");
        for (int i = 0; i < count; ++i) {
            bool shown = false;
            for (int j = 0; j < i; ++j)
                shown = shown || (usable[j] && same_function(list[j], list[i]));
            if (usable[static_cast<size_t>(i)] && !shown)
                std::printf("   %04x:%02x:%02x.%x\n", kDomain, list[i].bus, list[i].device,
                            list[i].function);
        }
        std::printf("\n");
    }
    std::free(list);
    if (several) talvovpd::Error("More than one matching network interface found\n", 45);
    talvovpd::Error("Network Interface not found\n", 41);
}

const mtlib_pci_device* choose(mtlib_pci_device* list, int count) {
    if (unique_dev_selection == 0) return &list[0];
    if (slot_selection) return choose_slot(list, count);
    int i = mtutil::mt_search_device(mtlib_handle, list, count, NetworkInterface, bus_number,
                                     dev_number, dev_index);
    if (i < 0) {
        std::free(list);
        talvovpd::Error("Network Interface not found\n", 41);
    }
    return &list[i];
}

void open_adapter(mtlib_pci_device* list, const mtlib_pci_device* record) {
    v_print("Open device: ...");
    int rc = mtlib::mtlib_open_pci_device(mtlib_handle, record, UseIo ? 1 : 0, IoBase,
                                          mtlib::MTLIB_OPEN_NO_PEX_CFG);
    if (rc != 0) {
        std::free(list);
        fail_step(with_library_text("Open adapter failed"), rc);
    }
    mtutil::print_status(mtutil::Status::ok);
    std::free(list);
}

uint8_t in8(uint16_t offset) {
    uint8_t value = 0;
    mtlib::mtlib_in8(mtlib_handle, offset, &value);
    return value;
}

uint16_t cfg_word(int offset) {
    uint16_t value = 0;
    mtlib::mtlib_read_pci_cfg_word(mtlib_handle, offset, &value);
    return value;
}

// The identity lines, read now, after the command. A failed configuration
// read shows as 0x0000 (the value is read into a zeroed variable).
void print_identity() {
    if (opcode != kShowMac)
        std::printf("Vendor   = 0x%04x, Device   = 0x%04x, ", cfg_word(regs::cfg::kVendorId),
                    cfg_word(regs::cfg::kDeviceId));
    std::printf("MAC Addr= ");
    const uint16_t last = regs::kMacAddress1 + regs::kMacLength - 1;
    for (uint16_t offset = regs::kMacAddress1; offset < last; ++offset)
        std::printf("%02x:", in8(offset));
    std::printf("%02x\n", in8(last));
    if (opcode != kShowMac)
        std::printf("SubVendor= 0x%04x, SubDevice= 0x%04x\n", cfg_word(regs::cfg::kSubVendorId),
                    cfg_word(regs::cfg::kSubDeviceId));
    // Never reported over output that was lost: exit_program ends such a run
    // as a failure.
    if (std::ferror(stdout)) return;
    std::printf("%s finished successfully\n\n", MyName);
}

}  // namespace

void prepare_adapter() {
    const chips::Chip& chip = chips::find(in8(regs::kChipId));
    PciBase = chip.mirror_base;
    mac_num = chips::port_count(chip, in8(chips::port_register(chip)));
    TstCrlRegAddr = regs::kTestControl;
}

void DoIt() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    mtlib_pci_device* list = nullptr;
    int count = 0;
    scan(&list, &count);
    if (DeviceList || (count > 1 && unique_dev_selection == 0)) {
        if (list_adapters(list, count)) return;
    }
    open_adapter(list, choose(list, count));
    prepare_adapter();
    interrupt::safe_point();
    GetEepromSize();
    run_command();
    interrupt::safe_point();
    print_identity();
}

// --- Command table ----------------------------------------------------------

void run_command() {
    switch (opcode) {
        case kReadToFile:
            ReadRawData();
            WriteRawFile();
            break;
        case kProgramFile:
            ReadRawFile();
            if (overwrite_mac_addr) PatchMacAddress();
            if (OptWriteChanges)
                ProgChangedData();
            else
                ProgRawData();
            RunConfigLoader();
            break;
        case kSaveMacFile:
            GetMacAddress();
            break;
        case kErase:
            erase_eeprom();
            break;
        case kVerifyFile:
        case kCompareFile:
            VerifyEEPROMData();
            break;
        case kOverwriteMac:
            ReadRawData();
            // What the EEPROM holds, so that only the patched double words
            // are written.
            std::memcpy(VerifyBuffer, RawDataBuffer, sizeof VerifyBuffer);
            if (overwrite_mac_addr) PatchMacAddress();
            ProgChangedData();
            RunConfigLoader();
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
    if (mtlib_handle != nullptr) mtlib::mtlib_finit(mtlib_handle);
    exit_program(1);
}

void fail_step(const char* message, int code) {
    mtutil::print_status(mtutil::Status::failed);
    talvovpd::Error(message, code);
}

}  // namespace tv::talvovpd
