// PCI Express: the capability test and the search for the device's memory-
// mapped configuration space among the candidate bases.
#include "mtlib/dj_sys.h"
#include "mtlib/mtlib_internal.h"

namespace mtlib {
namespace {

constexpr int kCapPointer = 0x34;
constexpr uint8_t kCapIdPciExpress = 0x10;
// A 256-byte space holds at most 48 capabilities (4-byte aligned, above 40h):
// a longer chain loops.
constexpr int kMaxCapabilities = 48;

constexpr uint32_t kFirstCandidate = 0xE0000000;
constexpr uint32_t kCandidateStep = 0x10000000;
constexpr int kCandidates = 14;  // 0xE0000000 down to 0x10000000

uint8_t cfg_byte(mtlib_handle_t handle, int offset) {
    uint8_t value = 0;  // a failed read counts as 0: end of the chain
    mtlib_read_pci_cfg_byte(handle, offset, &value);
    return value;
}

// Physical address of the device's 4 KiB window below `candidate`.
uint32_t window_address(uint32_t candidate) {
    const uint32_t bus = lib_ctx.bus_devfn >> 8;
    const uint32_t device = (lib_ctx.bus_devfn >> 3) & 0x1F;
    const uint32_t function = lib_ctx.bus_devfn & 0x07;
    return candidate + bus * 0x100000 + device * 0x8000 + function * 0x1000;
}

// True when the window now in pex_cfg shows the opened device's IDs.
bool window_matches(mtlib_handle_t handle) {
    const mtlib_pci_device& dev = lib_ctx.cur_device;
    uint32_t ids = 0;
    if (mtlib_read_pci_cfg_dword(handle, 0, &ids) != MTLIB_OK) return false;
    return ids == (dev.device_id << 16) + dev.vendor_id;
}

}  // namespace

int mtlib_is_pci_express_dev(mtlib_handle_t handle) {
    uint8_t pointer = cfg_byte(handle, kCapPointer);
    for (int step = 0; pointer != 0 && step < kMaxCapabilities; ++step) {
        if (cfg_byte(handle, pointer) == kCapIdPciExpress) return 1;
        pointer = cfg_byte(handle, static_cast<uint8_t>(pointer + 1));
    }
    return 0;
}

// Tries the candidates in order. 0 with pex_cfg set when one holds the
// device, 0 with pex_cfg null when none does, -1 when a window could not be
// mapped (later candidates are not tried).
int find_pex_window(mtlib_handle_t handle) {
    for (int n = 0; n < kCandidates; ++n) {
        const uint32_t candidate = kFirstCandidate - static_cast<uint32_t>(n) * kCandidateStep;
        void* window = dj_memory_map(window_address(candidate), kPexCfgSize, "PE Config file");
        if (window == nullptr) return -1;
        lib_ctx.pex_cfg = static_cast<uint8_t*>(window);
        if (window_matches(handle)) return 0;
        dj_free(window);
        lib_ctx.pex_cfg = nullptr;
    }
    return 0;
}

}  // namespace mtlib
