// The adapter's part of the run: the scan for the adapters of the table, the
// adapter table of -l, the selection (by name, position, index or -s
// pattern), the open, the preparation from the chip table's row, and the
// identity lines at the end. Interface names are "<chip name>#<n>", the chip
// name from the chip table, numbered per name in list order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/interrupt.h"
#include "app/mtutil.h"
#include "app/progress.h"
#include "app/talvovpd.h"
#include "common/slot.h"
#include "mtlib/chips.h"
#include "mtlib/dj_sys.h"
#include "mtlib/talvo_regs.h"

namespace tv::talvovpd {

// --- Adapter naming and search ---------------------------------------------------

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

// Compares two interface names without regard to letter case: 0 when equal.
int cmp_chip_name(const char* first, const char* second) {
    char a[kNameBuffer], b[kNameBuffer];
    if (!to_upper(first, a) || !to_upper(second, b)) return 1;
    return std::strcmp(a, b);
}

// The interface name of the `n`th adapter (from 1) with this chip identifier.
void format_name(char (&out)[kNameBuffer], uint8_t chip_id, int n) {
    std::snprintf(out, sizeof out, "%s#%i", chips::chip_name(chip_id), n);
}

// An adapter that cannot be read keeps its number when the host's tree shows
// a kernel driver bound to it and its PCI ID names its chip (a reference
// board): binding or unbinding a driver then renames no other adapter. A
// board of another maker, or one refused for any other reason, gets no
// number, as before. Returns the chip of an adapter that took a number.
const chips::Chip* count_held(mtlib::mtlib_handle_t handle, const mtlib::mtlib_pci_device& record,
                              int (&counters)[chips::kChipRows]) {
    if (mtlib::mtlib_driver_holds(handle, &record) != 1) return nullptr;
    const chips::Chip* chip = chips::board_chip(static_cast<uint16_t>(record.vendor_id),
                                                static_cast<uint16_t>(record.device_id));
    if (chip != nullptr) ++counters[chips::name_index(chip->first_id)];
    return chip;
}

// What the table walk found: the rows it printed, and where it stopped.
struct TableWalk {
    int rows = 0;              // adapters listed
    int refused = 0;           // adapters that could not be opened
    int unlisted = 0;          // records past the last mapping-table entry
    std::string last_failure;  // the library's text of the last refused open
    std::string table;         // the rows, for printing once the walk is over
};

// Table mode (-l, and several adapters without a selection) opens and closes
// every adapter to read its chip identifier, as it always has. Every open
// takes one entry of the library's mapping table, so the walk stops when the
// table is full and counts the records it did not reach.
TableWalk print_table(mtlib::mtlib_handle_t handle, const mtlib::mtlib_pci_device* list,
                      int count) {
    int counters[chips::kChipRows] = {};
    TableWalk walk;
    for (int i = 0; i < count; ++i) {
        interrupt::safe_point();  // no adapter is open between records
        if (mtlib::nextHandle >= mtlib::kMaxHandles) {
            walk.unlisted = count - i;
            break;
        }
        const mtlib::mtlib_pci_device& record = list[i];
        uint8_t chip_id = 0;
        if (mtlib::mtlib_open_pci_device(handle, &record, 0, 0, mtlib::MTLIB_OPEN_NO_PEX_CFG) !=
            0) {
            ++walk.refused;
            const char* text = nullptr;
            if (mtlib::mtlib_get_last_error_msg(handle, &text) == 0 && text != nullptr)
                walk.last_failure = text;
            count_held(handle, record, counters);
            continue;
        }
        mtlib::mtlib_in8(handle, regs::kChipId, &chip_id);
        mtlib::mtlib_close_pci_device(handle);
        char interface_name[kNameBuffer];
        format_name(interface_name, chip_id, ++counters[chips::name_index(chip_id)]);
        char row[128];
        std::snprintf(
            row, sizeof row, "  [%i] |  %12.12s |    %i    |     %2i     |   0x%4.4x  |  0x%4.4x\n",
            i, interface_name, record.bus, record.device, record.vendor_id, record.device_id);
        walk.table += row;
        ++walk.rows;
    }
    return walk;
}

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
    const bool by_name = name[0] != '\0';
    for (int i = 0; i < count; ++i) {
        interrupt::safe_point();  // no adapter is open between records
        const mtlib::mtlib_pci_device& record = list[i];
        const bool position = (record.bus == bus && record.device == device) || i == index;
        if (!by_name && !position) continue;
        uint8_t chip_id = 0;
        if (mtlib::mtlib_peek_in8(handle, &record, regs::kChipId, &chip_id) != 0) {
            // A held adapter keeps its number; its own name selects it, and
            // the run ends as for any adapter that cannot be reached.
            const chips::Chip* chip = count_held(handle, record, counters);
            if (chip != nullptr && by_name) {
                char held_name[kNameBuffer];
                format_name(held_name, chip->first_id, counters[chips::name_index(chip->first_id)]);
                if (cmp_chip_name(name, held_name) == 0) return -1;
            }
            continue;
        }
        char interface_name[kNameBuffer];
        format_name(interface_name, chip_id, ++counters[chips::name_index(chip_id)]);
        if (cmp_chip_name(name, interface_name) == 0 || position) return i;
    }
    return -1;
}

// --- Adapter scan, selection and set-up -------------------------------------

using mtlib::mtlib_pci_device;
using mtlib::mtlib_pci_id;
using mtutil::v_print;

char ErrMsg[512];  // an error text composed with the library's last-failure text

mtlib_pci_id* build_filter_list(const CardTable& CardId) {
    auto* filter = static_cast<mtlib_pci_id*>(std::calloc(card_number, sizeof(mtlib_pci_id)));
    if (filter == nullptr) talvovpd::Error("Allocate memory for device filter list failed\n", 51);
    int first = (CardId[0].vendor_id != 0 && CardId[0].device_id != 0) ? 0 : 1;
    for (int i = first, k = 0; i < card_number; ++i, ++k) {
        filter[k].vendor_id = CardId[i].vendor_id;
        filter[k].device_id = CardId[i].device_id;
    }
    return filter;
}

}  // namespace

const char* with_library_text(mtlib::mtlib_handle_t handle, const char* text) {
    const char* library_text = nullptr;
    if (mtlib::mtlib_get_last_error_msg(handle, &library_text) == 0)
        std::snprintf(ErrMsg, sizeof ErrMsg, "%s\nMTLIB: %s\n", text, library_text);
    else
        std::snprintf(ErrMsg, sizeof ErrMsg, "%s\n", text);
    return ErrMsg;
}

namespace {

void scan(const Options& options, mtlib::mtlib_handle_t handle, mtlib_pci_device** list,
          int* count) {
    mtlib_pci_id* filter = build_filter_list(options.CardId);
    v_print("Scan for devices: ...");
    int rc = mtlib::mtlib_get_pci_device_list(handle, filter, list, count);
    if (rc != 0) {
        std::free(filter);
        std::free(*list);
        *list = nullptr;
        fail_step(with_library_text(handle, "Failed to get network interface list"), rc);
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
// when the run is complete (-l). When no adapter could be opened (a driver
// bound to each, a locked-down kernel, ...) the run says so and ends as when
// none is found; when the mapping table ran out, a line after the table says
// how many were not listed.
bool list_adapters(const Options& options, mtlib::mtlib_handle_t handle, mtlib_pci_device* list,
                   int count) {
    const TableWalk walk = print_table(handle, list, count);
    std::free(list);
    if (!options.DeviceList)
        std::printf("\nInformation - Multiple network interfaces on your system !\n");
    if (walk.rows == 0) {
        std::printf("None of the %d matching network interfaces could be opened", walk.refused);
        if (!walk.last_failure.empty()) std::printf(" (%s)", walk.last_failure.c_str());
        std::printf("\n");
        talvovpd::Error("No network interface found\n", 40);
    }
    std::printf("The following interfaces have been found: \n\n");
    std::printf("Index |   Chip Name   | PCI Bus | PCI Device | Vendor-ID | Device-ID\n");
    std::printf("--------------------------------------------------------------------\n");
    std::fputs(walk.table.c_str(), stdout);
    if (walk.unlisted > 0)
        std::printf(
            "\nStopped after the first %d of %d network interfaces: one run maps at most "
            "%d register files (-x, -b/-d and -s reach the others)\n",
            count - walk.unlisted, count, mtlib::kMaxHandles);
    if (options.DeviceList) return true;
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
const mtlib_pci_device* choose_slot(const slot::SlotPattern& pattern, mtlib::mtlib_handle_t handle,
                                    mtlib_pci_device* list, int count) {
    constexpr uint32_t kDomain = 0;
    int found = -1;
    bool several = false;
    std::vector<bool> usable(static_cast<size_t>(count), false);
    for (int i = 0; i < count; ++i) {
        const mtlib_pci_device& record = list[i];
        if (!slot::slot_matches(pattern, kDomain, record.bus, record.device, record.function))
            continue;
        uint8_t chip_id = 0;
        if (mtlib::mtlib_peek_in8(handle, &record, regs::kChipId, &chip_id) != 0) continue;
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

// -b/-d names a bus and a device, not a function: where several supported
// functions sit there, the first in list order that answers is taken, and a
// line says which and how -s reaches another. The others are not read.
void say_function_taken(const mtlib_pci_device* list, int count, int taken) {
    const mtlib_pci_device& chosen = list[taken];
    for (int i = 0; i < count; ++i) {
        const mtlib_pci_device& other = list[i];
        if (other.bus != chosen.bus || other.device != chosen.device ||
            other.function == chosen.function)
            continue;
        std::printf(
            "\nInformation - more than one function at PCI bus %i, device %i: taking "
            "%02x:%02x.%x (-s %02x:%02x.%x selects another)\n",
            chosen.bus, chosen.device, chosen.bus, chosen.device, chosen.function, other.bus,
            other.device, other.function);
        return;
    }
}

const mtlib_pci_device* choose(const Options& options, mtlib::mtlib_handle_t handle,
                               mtlib_pci_device* list, int count) {
    if (options.unique_dev_selection == 0) return &list[0];
    if (options.slot_selection) return choose_slot(*options.slot_selection, handle, list, count);
    int i = mt_search_device(handle, list, count, options.NetworkInterface, options.bus_number,
                             options.dev_number, options.dev_index);
    if (i < 0) {
        std::free(list);
        talvovpd::Error("Network Interface not found\n", 41);
    }
    const bool by_position = options.NetworkInterface[0] == '\0' && options.dev_index < 0;
    if (by_position && list[i].bus == options.bus_number && list[i].device == options.dev_number)
        say_function_taken(list, count, i);
    return &list[i];
}

void open_adapter(const Options& options, mtlib::mtlib_handle_t handle, mtlib_pci_device* list,
                  const mtlib_pci_device* record) {
    v_print("Open device: ...");
    int rc = mtlib::mtlib_open_pci_device(handle, record, options.UseIo ? 1 : 0, options.IoBase,
                                          mtlib::MTLIB_OPEN_NO_PEX_CFG);
    if (rc != 0) {
        std::free(list);
        fail_step(with_library_text(handle, "Open adapter failed"), rc);
    }
    mtutil::print_status(mtutil::Status::ok);
    std::free(list);
}

uint8_t in8(mtlib::mtlib_handle_t handle, uint16_t offset) {
    uint8_t value = 0;
    mtlib::mtlib_in8(handle, offset, &value);
    return value;
}

uint16_t cfg_word(mtlib::mtlib_handle_t handle, int offset) {
    uint16_t value = 0;
    mtlib::mtlib_read_pci_cfg_word(handle, offset, &value);
    return value;
}

}  // namespace

// --- Preparation ---------------------------------------------------------------

void prepare_adapter(Adapter& adapter) {
    const chips::Chip& chip = chips::find(in8(adapter.mtlib_handle, regs::kChipId));
    adapter.chip = &chip;
    adapter.PciBase = chip.mirror_base;
    adapter.mac_num =
        chips::port_count(chip, in8(adapter.mtlib_handle, chips::port_register(chip)));
    adapter.TstCrlRegAddr = regs::kTestControl;
}

bool open_selected(const Options& options, Adapter& adapter) {
    const mtlib::mtlib_handle_t handle = adapter.mtlib_handle;
    mtlib_pci_device* list = nullptr;
    int count = 0;
    scan(options, handle, &list, &count);
    if (options.DeviceList || (count > 1 && options.unique_dev_selection == 0)) {
        if (list_adapters(options, handle, list, count)) return false;
    }
    open_adapter(options, handle, list, choose(options, handle, list, count));
    return true;
}

// The identity lines, read now, after the command. A failed configuration
// read shows as 0x0000 (the value is read into a zeroed variable).
void print_identity(const Options& options, const Adapter& adapter) {
    const mtlib::mtlib_handle_t handle = adapter.mtlib_handle;
    if (options.opcode != kShowMac)
        std::printf("Vendor   = 0x%04x, Device   = 0x%04x, ",
                    cfg_word(handle, regs::cfg::kVendorId), cfg_word(handle, regs::cfg::kDeviceId));
    std::printf("MAC Addr= ");
    const uint16_t last = regs::kMacAddress1 + regs::kMacLength - 1;
    for (uint16_t offset = regs::kMacAddress1; offset < last; ++offset)
        std::printf("%02x:", in8(handle, offset));
    std::printf("%02x\n", in8(handle, last));
    if (options.opcode != kShowMac)
        std::printf("SubVendor= 0x%04x, SubDevice= 0x%04x\n",
                    cfg_word(handle, regs::cfg::kSubVendorId),
                    cfg_word(handle, regs::cfg::kSubDeviceId));
    // Never reported over output that was lost: exit_program ends such a run
    // as a failure.
    if (std::ferror(stdout)) return;
    std::printf("%s finished successfully\n\n", MyName);
    progress::finish();
}

}  // namespace tv::talvovpd
