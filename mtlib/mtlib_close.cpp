// Closing the open device: reset it (unless opened without reset), release
// its mappings and forget it. Closing with nothing open only clears.
#include "mtlib/dj_sys.h"
#include "mtlib/mtlib_internal.h"
#include "mtlib/platform.h"

namespace mtlib {
namespace {

void release(uint8_t*& mapping) {
    if (mapping == nullptr) return;
    dj_free(mapping);
    mapping = nullptr;
}

}  // namespace

void release_exclusive() {
    if (exclusive_device < 0) return;
    platform::current().release_device(static_cast<uint16_t>(exclusive_device));
    exclusive_device = -1;
}

int mtlib_close_pci_device(mtlib_handle_t handle) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (device_claimed && !(lib_ctx.open_flags & MTLIB_OPEN_NO_RESET)) mtlib_adapter_reset();
    release(lib_ctx.pex_cfg);
    release(lib_ctx.reg_file);
    device_claimed = 0;
    release_exclusive();
    lib_ctx.cur_device = mtlib_pci_device{};
    lib_ctx.open_flags = 0;
    return MTLIB_OK;
}

}  // namespace mtlib
