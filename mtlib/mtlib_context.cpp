// Opening and closing the library: the single context and its handle.
#include "mtlib/mtlib_internal.h"

namespace mtlib {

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

}  // namespace mtlib
