// Memory services of the interface. None is available on this platform: each
// checks the handle, its pointer arguments and the open device, then reports
// "not supported". The services with an output pointer clear it first.
#include "mtlib/mtlib_internal.h"

namespace mtlib {
namespace {

int param_error() {
    return set_error(MTLIB_ERR_PARAM, kTextParam);
}
int not_open() {
    return set_error(MTLIB_ERR_NOT_OPEN, kTextNotOpen);
}
int not_supported() {
    return set_error(MTLIB_ERR_NOT_SUPPORTED, kTextNotSupported);
}

// The ending of the services without an output: the open check, then 3.
int open_then_not_supported() {
    return device_claimed ? not_supported() : not_open();
}

// The ending of the services with an output pointer, cleared once open.
int clear_then_not_supported(void** out) {
    if (!device_claimed) return not_open();
    *out = nullptr;
    return not_supported();
}

}  // namespace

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

}  // namespace mtlib
