// Opening a device: base address scan, register file mapping, optional PCI
// Express configuration mapping, decoding enabled, adapter reset.
#include <string>

#include "mtlib/dj_sys.h"
#include "mtlib/mtlib_internal.h"
#include "mtlib/platform.h"

namespace mtlib {
namespace {

constexpr int kFirstBar = 0x10;
constexpr int kCommandReg = 0x04;
constexpr uint16_t kCmdIoEnable = 0x0001;
constexpr uint16_t kCmdMemEnable = 0x0002;
constexpr uint32_t kBarIoSpace = 0x1;
constexpr uint32_t kBarTypeMask = 0x6;
constexpr uint32_t kBarType64 = 0x4;
constexpr uint32_t kIoBaseMask = ~0xFFu;
constexpr uint32_t kMemBaseMask = ~0x3FFFu;  // the register file is 16 KiB aligned

// The ports of the window are io_base + 0..255 (mod 65536), and the adapter
// decodes a 256-aligned window: only a non-zero multiple of 100h keeps every
// access on the adapter and away from the ports near 0.
bool usable_io_base(uint32_t io_base) {
    const uint32_t port = io_base & 0xFFFF;
    return port != 0 && (port & 0xFF) == 0;
}

// Step 2 of open: the context takes the device, its flags and its address.
void take_device(const mtlib_pci_device& dev, int use_io, uint32_t flags) {
    lib_ctx.use_io = static_cast<uint8_t>(use_io);
    lib_ctx.cur_device = dev;
    lib_ctx.open_flags = flags;
    lib_ctx.bus_devfn =
        static_cast<uint16_t>(dev.bus * 256 + ((dev.device * 8) & 0xFF) + dev.function % 8);
}

// An I/O window BAR: note its base, or move it to the caller's io_base.
void take_io_bar(mtlib_handle_t handle, int offset, uint32_t bar, uint32_t io_base) {
    lib_ctx.cur_device.io_base = bar & kIoBaseMask;
    if (lib_ctx.use_io && io_base != 0) {
        lib_ctx.cur_device.io_base = io_base;
        mtlib_write_pci_cfg_dword(handle, offset, (io_base & 0xFFFF) | kBarIoSpace);
    }
}

// Examines the BAR at 10h and the one after it. Returns 0 with the memory
// base (0: none), or the code of a failed BAR read.
int scan_bars(mtlib_handle_t handle, uint32_t io_base, uint32_t& mem_base) {
    mem_base = 0;
    int offset = kFirstBar;
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t bar = 0;
        if (int rc = mtlib_read_pci_cfg_dword(handle, offset, &bar)) return rc;
        if (bar & kBarIoSpace) {
            take_io_bar(handle, offset, bar, io_base);
            offset += 4;
        } else if (mem_base == 0) {
            offset += (bar & kBarTypeMask) == kBarType64 ? 8 : 4;
            mem_base = bar & kMemBaseMask;
        }
    }
    return MTLIB_OK;
}

// Drops the register file mapping after a failure later in open.
int release_regs(int code, const char* text) {
    dj_free(lib_ctx.reg_file);
    lib_ctx.reg_file = nullptr;
    return set_error(code, text);
}

int map_pex_cfg(mtlib_handle_t handle) {
    if (lib_ctx.open_flags & MTLIB_OPEN_NO_PEX_CFG) return MTLIB_OK;
    if (mtlib_is_pci_express_dev(handle) != 1) return MTLIB_OK;
    if (find_pex_window(handle) != 0) return release_regs(MTLIB_ERR_MAP_PEX_CFG, kTextMapPexCfg);
    if (lib_ctx.pex_cfg == nullptr && !(lib_ctx.open_flags & MTLIB_OPEN_NO_RESET))
        return release_regs(MTLIB_ERR_MAP_PEX_CFG, kTextPexNotFound);
    return MTLIB_OK;
}

// Memory decoding always (a memory base exists), I/O decoding when the
// adapter has an I/O window; bus mastering stays as it was.
void enable_decoding(mtlib_handle_t handle) {
    uint16_t command = 0;
    mtlib_read_pci_cfg_word(handle, kCommandReg, &command);
    if (!(command & kCmdMemEnable)) command |= kCmdMemEnable;
    if (!(command & kCmdIoEnable) && lib_ctx.cur_device.io_base != 0) command |= kCmdIoEnable;
    mtlib_write_pci_cfg_word(handle, kCommandReg, command);
    mtlib_read_pci_cfg_word(handle, kCommandReg, &command);
}

// Holds the adapter for this run, or ends the run when another one holds it.
void claim_exclusive() {
    release_exclusive();  // a device opened without a close in between
    std::string why;
    if (!platform::current().claim_device(lib_ctx.bus_devfn, why)) {
        std::string line = "mtlib: " + why + "\n";
        fatal(FatalKind::device_busy, line.c_str());
    }
    exclusive_device = lib_ctx.bus_devfn;
}

int open_claimed(mtlib_handle_t handle, uint32_t io_base, uint32_t flags) {
    uint32_t mem_base = 0;
    if (int rc = scan_bars(handle, io_base, mem_base)) return rc;
    if (mem_base == 0) return set_error(MTLIB_ERR_NO_MEM_BAR, kTextNoMemBar);
    if (lib_ctx.use_io && !usable_io_base(lib_ctx.cur_device.io_base))
        return set_error(MTLIB_ERR_NO_IO_BASE, kTextNoIoBase);
    lib_ctx.reg_file =
        static_cast<uint8_t*>(dj_memory_map(mem_base, kRegFileSize, "Mapped Register File"));
    if (lib_ctx.reg_file == nullptr) return set_error(MTLIB_ERR_MAP_REGS, kTextMapRegs);
    if (int rc = map_pex_cfg(handle)) return rc;
    enable_decoding(handle);
    device_claimed = 1;
    if (!(flags & MTLIB_OPEN_NO_RESET)) mtlib_adapter_reset();
    return MTLIB_OK;
}

}  // namespace

int mtlib_open_pci_device(mtlib_handle_t handle, const mtlib_pci_device* pci_dev, int use_io,
                          uint32_t io_base, uint32_t flags) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (pci_dev == nullptr) return set_error(MTLIB_ERR_PARAM, kTextParam);
    take_device(*pci_dev, use_io, flags);
    if (lib_ctx.use_io && io_base != 0 && !usable_io_base(io_base))
        return set_error(MTLIB_ERR_NO_IO_BASE, kTextBadIoBase);
    claim_exclusive();
    int rc = open_claimed(handle, io_base, flags);
    if (rc != MTLIB_OK) release_exclusive();
    return rc;
}

}  // namespace mtlib
