// DoIt: find the supported adapters, list them or select one, open and
// prepare it, size its EEPROM, run the command and report the adapter.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/commands.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"

namespace tv::talvovpd {
namespace {

using mtlib::mtlib_pci_device;
using mtlib::mtlib_pci_id;
using mtutil::card_number;
using mtutil::CardId;
using mtutil::v_print;

mtlib_pci_id* build_filter_list() {
    auto* filter = static_cast<mtlib_pci_id*>(std::calloc(card_number, sizeof(mtlib_pci_id)));
    if (filter == nullptr) Error("Allocate memory for device filter list failed\n", 51);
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
        v_print("%33s[failed]\n", "");
        std::free(filter);
        std::free(*list);
        *list = nullptr;
        Error(with_library_text("Failed to get network interface list"), rc);
    }
    v_print("%33s[ok]\n", "");
    std::free(filter);
    if (*count == 0) {
        std::free(*list);
        Error("No network interface found\n", 40);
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
    Error("More than one matching network interface found\n", 45);
}

const mtlib_pci_device* choose(mtlib_pci_device* list, int count) {
    if (unique_dev_selection == 0) return &list[0];
    int i = mtutil::mt_search_device(mtlib_handle, list, count, NetworkInterface, bus_number,
                                     dev_number, dev_index);
    if (i < 0) {
        std::free(list);
        Error("Network Interface not found\n", 41);
    }
    return &list[i];
}

void open_adapter(mtlib_pci_device* list, const mtlib_pci_device* record) {
    v_print("Open device: ...");
    int rc = mtlib::mtlib_open_pci_device(mtlib_handle, record, UseIo ? 1 : 0, IoBase,
                                          mtlib::MTLIB_OPEN_NO_PEX_CFG);
    if (rc != 0) {
        v_print("%38s[failed]\n", "");
        std::free(list);
        Error(with_library_text("Open adapter failed"), rc);
    }
    v_print("%38s[ok]\n", "");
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

void prepare_adapter() {
    uint8_t chip_id = in8(0x11B);
    PciBase = chip_id > 0xB2 ? 0x1C00 : 0x0380;
    if (chip_id >= 0xB3 && chip_id <= 0xB7)
        mac_num = in8(0x11E) == 3 ? 2 : 1;
    else
        mac_num = (in8(0x11A) & 0x01) ? 1 : 2;
    TstCrlRegAddr = 0x0158;
}

// The identity lines, read now, after the command. A failed configuration
// read shows as 0x0000 (the value is read into a zeroed variable).
void print_identity() {
    if (opcode != 6)
        std::printf("Vendor   = 0x%04x, Device   = 0x%04x, ", cfg_word(0x00), cfg_word(0x02));
    std::printf("MAC Addr= ");
    for (uint16_t offset = 0x100; offset < 0x105; ++offset) std::printf("%02x:", in8(offset));
    std::printf("%02x\n", in8(0x105));
    if (opcode != 6)
        std::printf("SubVendor= 0x%04x, SubDevice= 0x%04x\n", cfg_word(0x2C), cfg_word(0x2E));
    std::printf("%s finished successfully\n\n", MyName);
}

}  // namespace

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
    GetEepromSize();
    RunCommand();
    print_identity();
}

}  // namespace tv::talvovpd
