// The library context and what needs no open device: init and finit, the PCI
// BIOS presence check and device search, enumeration driven by the caller's ID
// table, the last-failure text, the memory services (argument checks only)
// and the fatal endings with their settable handler.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mtlib/dj_sys.h"
#include "mtlib/mtlib_internal.h"
#include "mtlib/platform.h"

namespace mtlib {

mtlib_context lib_ctx{};
int device_claimed = 0;
int device_refused = 0;

namespace {

constexpr const char* kTextNotSupported = "Function not yet supported on this system";
constexpr const char* kTextNotFound = "Desired PCI device not found";
constexpr const char* kTextNoMemory = "Failed to allocate memory for PCI device list";

constexpr uint16_t kSignaturePC = 0x4350;  // DL = 'P', DH = 'C'
constexpr int kListRecords = 256;
constexpr int kMaxDevices = 255;

FatalHandler fatal_handler = nullptr;

// --- PCI BIOS ----------------------------------------------------------------

// 0 when a PCI BIOS is present, 1 otherwise.
int mtlib_pci_check() {
    uint32_t edx = 0;
    int level = spl5();
    platform::BiosStatus status = platform::current().pci_bios_present(edx);
    splx(level);
    return status.ok() && (edx & 0xFFFF) == kSignaturePC ? 0 : 1;
}

// 0 and the bus/devfn word when the index-th function with these IDs exists;
// 1 (nothing written) otherwise.
int mtlib_find_pci_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                          uint16_t* bus_devfn_out) {
    uint16_t bus_devfn = 0;
    int level = spl5();
    platform::BiosStatus status =
        platform::current().pci_find_device(device_id, vendor_id, index, bus_devfn);
    splx(level);
    if (!status.ok()) return 1;
    *bus_devfn_out = bus_devfn;
    return 0;
}

// --- Enumeration -------------------------------------------------------------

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

// --- Memory services ---------------------------------------------------------
// None is available on this platform: each checks the handle, its pointer
// arguments and the open device, then reports "not supported". The services
// with an output pointer clear it first.

int param_error() {
    return set_error(MTLIB_ERR_PARAM, kTextParam);
}

// The ending of the services without an output: the open check, then 3.
int open_then_not_supported() {
    if (!device_claimed) return set_error(MTLIB_ERR_NOT_OPEN, kTextNotOpen);
    return set_error(MTLIB_ERR_NOT_SUPPORTED, kTextNotSupported);
}

// The ending of the services with an output pointer, cleared once open.
int clear_then_not_supported(void** out) {
    if (!device_claimed) return set_error(MTLIB_ERR_NOT_OPEN, kTextNotOpen);
    *out = nullptr;
    return set_error(MTLIB_ERR_NOT_SUPPORTED, kTextNotSupported);
}

// --- Fatal endings -----------------------------------------------------------

[[noreturn]] void default_ending(FatalKind kind, const char* message) {
    platform::end_console_line();
    std::fputs(message, stderr);
    std::fflush(stderr);
    if (kind == FatalKind::assertion) std::abort();
    std::exit(1);
}

}  // namespace

// --- Context -----------------------------------------------------------------

int mtlib_init(mtlib_handle_t* handle_out) {
    if (handle_out == nullptr) return MTLIB_ERR_PARAM;
    *handle_out = nullptr;
    // A repeated init must not strand an open device without its mapping.
    if (device_claimed) mtlib_close_pci_device(&lib_ctx);
    lib_ctx = mtlib_context{};
    if (mtlib_pci_check() != 0) return MTLIB_ERR_NO_PCI_BIOS;
    *handle_out = &lib_ctx;
    return MTLIB_OK;
}

int mtlib_finit(mtlib_handle_t handle) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    mtlib_close_pci_device(handle);
    lib_ctx = mtlib_context{};
    return MTLIB_OK;
}

int set_error(int code, const char* text) {
    std::strncpy(lib_ctx.err_msg, text, sizeof lib_ctx.err_msg - 1);
    lib_ctx.err_msg[sizeof lib_ctx.err_msg - 1] = '\0';
    return code;
}

int mtlib_get_last_error_msg(mtlib_handle_t handle, const char** text_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (text_out == nullptr) return MTLIB_ERR_PARAM;
    *text_out = lib_ctx.err_msg;
    return MTLIB_OK;
}

void reset_state() {
    lib_ctx = mtlib_context{};
    device_claimed = 0;
    device_refused = 0;
    forget_exclusive();
    dj_reset_state();
}

// --- Enumeration -------------------------------------------------------------

int mtlib_get_pci_device_list(mtlib_handle_t handle, const mtlib_pci_id* id_table,
                              mtlib_pci_device** list_out, int* count_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (id_table == nullptr || list_out == nullptr || count_out == nullptr) return param_error();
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
    if (id_table == nullptr || device_out == nullptr) return param_error();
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

// --- Memory services ---------------------------------------------------------

int mtlib_map_phys_mem(mtlib_handle_t handle, uint32_t, uint32_t, void** virt_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (virt_out == nullptr) return param_error();
    return clear_then_not_supported(virt_out);
}

int mtlib_unmap_phys_mem(mtlib_handle_t handle, void*, uint32_t) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    return open_then_not_supported();
}

int mtlib_alloc_sys_mem(mtlib_handle_t handle, uint32_t, void** virt_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (virt_out == nullptr) return param_error();
    return clear_then_not_supported(virt_out);
}

int mtlib_free_sys_mem(mtlib_handle_t handle, void* virt_addr) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (virt_addr == nullptr) return param_error();
    return open_then_not_supported();
}

int mtlib_virt_to_phys(mtlib_handle_t handle, void* virt_addr, uint32_t* phys_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (virt_addr == nullptr || phys_out == nullptr) return param_error();
    return open_then_not_supported();
}

int mtlib_phys_to_virt(mtlib_handle_t handle, void* phys_addr, void** virt_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (phys_addr == nullptr || virt_out == nullptr) return param_error();
    return open_then_not_supported();
}

// --- Fatal endings -----------------------------------------------------------

FatalHandler set_fatal_handler(FatalHandler handler) {
    FatalHandler previous = fatal_handler;
    fatal_handler = handler;
    return previous;
}

void fatal(FatalKind kind, const char* message) {
    if (fatal_handler != nullptr) fatal_handler(kind, message);
    default_ending(kind, message);
}

}  // namespace mtlib
