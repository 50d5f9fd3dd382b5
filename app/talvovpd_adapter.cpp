// The adapter's part of the run: the scan for the adapters of the table, the
// adapter table of -l, the selection (by name, position, index or -s
// pattern), the open, the preparation from the chip table's row, and the
// identity lines at the end. Interface names are "<chip name>#<n>", the chip
// name from the chip table, numbered per name in list order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/interrupt.h"
#include "app/mtutil.h"
#include "app/progress.h"
#include "app/talvovpd.h"
#include "common/slot.h"
#include "mtlib/chips.h"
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

// Composes "<text>" + "\nMTLIB: <library text>" + "\n" in ErrMsg.
const char* with_library_text(mtlib::mtlib_handle_t handle, const char* text) {
    const char* library_text = nullptr;
    if (mtlib::mtlib_get_last_error_msg(handle, &library_text) == 0)
        std::snprintf(ErrMsg, sizeof ErrMsg, "%s\nMTLIB: %s\n", text, library_text);
    else
        std::snprintf(ErrMsg, sizeof ErrMsg, "%s\n", text);
    return ErrMsg;
}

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
// when the run is complete (-l).
bool list_adapters(const Options& options, mtlib::mtlib_handle_t handle, mtlib_pci_device* list,
                   int count) {
    if (!options.DeviceList)
        std::printf("\nInformation - Multiple network interfaces on your system !\n");
    std::printf("The following interfaces have been found: \n\n");
    mt_search_device(handle, list, count, nullptr, -1, -1, -1);
    std::free(list);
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
