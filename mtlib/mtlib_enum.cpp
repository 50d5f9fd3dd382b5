// PCI enumeration through the PCI BIOS, driven by the caller's ID table.
#include <cstdlib>
#include <cstring>

#include "mtlib/mtlib_internal.h"

namespace mtlib {
namespace {

constexpr int kListRecords = 256;
constexpr int kMaxDevices = 255;

bool table_end(const mtlib_pci_id& entry) {
    return entry.vendor_id == 0 || entry.device_id == 0;
}

// Fills the identity fields of a zeroed record; io_base stays 0. Fields are
// set one by one so the record's padding stays as zeroed as the rest.
void fill_record(mtlib_pci_device& record, const mtlib_pci_id& entry, uint16_t bus_devfn) {
    record.vendor_id = entry.vendor_id;
    record.device_id = entry.device_id;
    record.bus = static_cast<uint8_t>(bus_devfn >> 8);
    record.device = static_cast<uint8_t>((bus_devfn >> 3) & 0x1F);
    record.function = static_cast<uint8_t>(bus_devfn & 0x07);
}

int find(const mtlib_pci_id& entry, uint16_t index, uint16_t* bus_devfn) {
    return mtlib_find_pci_device(static_cast<uint16_t>(entry.device_id),
                                 static_cast<uint16_t>(entry.vendor_id), index, bus_devfn);
}

// Appends the devices of one table entry, in the BIOS's order, up to the limit.
void list_entry(const mtlib_pci_id& entry, mtlib_pci_device* list, int& count) {
    for (uint16_t index = 0; count < kMaxDevices; ++index) {
        uint16_t bus_devfn = 0;
        if (find(entry, index, &bus_devfn) != 0) return;
        fill_record(list[count++], entry, bus_devfn);
    }
}

}  // namespace

int mtlib_get_pci_device_list(mtlib_handle_t handle, const mtlib_pci_id* id_table,
                              mtlib_pci_device** list_out, int* count_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (id_table == nullptr || list_out == nullptr || count_out == nullptr)
        return set_error(MTLIB_ERR_PARAM, kTextParam);
    auto* list =
        static_cast<mtlib_pci_device*>(std::calloc(kListRecords, sizeof(mtlib_pci_device)));
    *list_out = list;
    if (list == nullptr) return set_error(MTLIB_ERR_NO_MEMORY, kTextNoMemory);
    int count = 0;
    for (const mtlib_pci_id* entry = id_table; count < kMaxDevices && !table_end(*entry); ++entry)
        list_entry(*entry, list, count);
    *count_out = count;
    return MTLIB_OK;
}

int mtlib_get_pci_device(mtlib_handle_t handle, const mtlib_pci_id* id_table,
                         mtlib_pci_device* device_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (id_table == nullptr || device_out == nullptr) return set_error(MTLIB_ERR_PARAM, kTextParam);
    std::memset(device_out, 0, sizeof *device_out);
    for (const mtlib_pci_id* entry = id_table; !table_end(*entry); ++entry) {
        uint16_t bus_devfn = 0;
        if (find(*entry, 0, &bus_devfn) == 0) {
            fill_record(*device_out, *entry, bus_devfn);
            return MTLIB_OK;
        }
    }
    return set_error(MTLIB_ERR_NOT_FOUND, kTextNotFound);
}

}  // namespace mtlib
