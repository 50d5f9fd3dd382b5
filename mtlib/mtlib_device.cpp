// The open device: open (base address scan, register file mapping, optional
// PCI Express configuration window, decoding, reset), close, the adapter
// reset with its bounded poll, and the claim that keeps two runs off one
// adapter.
#include <cstdio>
#include <string>

#include "mtlib/dj_sys.h"
#include "mtlib/mtlib_internal.h"
#include "mtlib/platform.h"

namespace mtlib {
namespace {

constexpr const char* kTextNoMemBar = "No base address for PCI memory space defined";
constexpr const char* kTextMapRegs = "Failed to map control register file";
constexpr const char* kTextMapPexCfg = "Failed to map PCI Express Configuration Space";
constexpr const char* kTextPexNotFound = "PCI Express Configuration Space mapping not found";
constexpr const char* kTextNoIoBase =
    "No I/O base address for register access through I/O ports defined";
constexpr const char* kTextBadIoBase =
    "I/O base address for register access through I/O ports must be a non-zero multiple of 100h";
constexpr const char* kTextResetTimeout = "Adapter did not leave reset";

constexpr uint32_t kBarIoSpace = 0x1;
constexpr uint32_t kBarTypeMask = 0x6;
constexpr uint32_t kBarType64 = 0x4;
constexpr uint32_t kIoBaseMask = ~0xFFu;
constexpr uint32_t kMemBaseMask = ~0x3FFFu;  // the register file is 16 KiB aligned

constexpr uint8_t kCapIdPciExpress = 0x10;
// A 256-byte space holds at most 48 capabilities (4-byte aligned, above 40h):
// a longer chain loops.
constexpr int kMaxCapabilities = 48;

constexpr uint32_t kFirstCandidate = 0xE0000000;
constexpr uint32_t kCandidateStep = 0x10000000;
constexpr int kCandidates = 14;  // 0xE0000000 down to 0x10000000

constexpr int kResetPolls = 100000;

// The bus/devfn word of the adapter this run holds (from the start of open
// until close, or the failure of open), or -1.
int exclusive_device = -1;

// --- Claim -------------------------------------------------------------------

// Gives up the adapter that open claimed for this run, if any.
void release_exclusive() {
    if (exclusive_device < 0) return;
    platform::current().release_device(static_cast<uint16_t>(exclusive_device));
    exclusive_device = -1;
}

// Holds the adapter for this run, or ends the run when another one holds it.
// Ending, rather than failing the open, keeps a busy adapter from dropping
// out of the numbering of the adapter names, where a name would then select
// another adapter.
void claim_exclusive() {
    release_exclusive();  // a device opened without a close in between
    std::string why;
    if (!platform::current().claim_device(lib_ctx.bus_devfn, why)) {
        std::string line = "mtlib: " + why + "\n";
        fatal(FatalKind::device_busy, line.c_str());
    }
    exclusive_device = lib_ctx.bus_devfn;
}

// --- Reset -------------------------------------------------------------------

[[noreturn]] void reset_timed_out() {
    const unsigned bus_devfn = lib_ctx.bus_devfn;
    char line[128];
    std::snprintf(line, sizeof line, "mtlib: adapter %02x:%02x.%x did not leave reset\n",
                  bus_devfn >> 8, (bus_devfn >> 3) & 0x1F, bus_devfn & 0x07);
    fatal(FatalKind::reset_timeout, line);
}

// Reset on, one read, reset off, then the bounded poll; an adapter that never
// leaves reset ends the program (nothing else runs, no close).
void mtlib_adapter_reset() {
    mtlib_out8(&lib_ctx, regs::kReset, regs::kResetOn);
    uint8_t ignored = 0;
    mtlib_in8(&lib_ctx, regs::kReset, &ignored);
    mtlib_out8(&lib_ctx, regs::kReset, regs::kResetOff);
    if (mtlib_poll_out_of_reset(&lib_ctx) != MTLIB_OK) reset_timed_out();
}

// --- Open --------------------------------------------------------------------

// The ports of the window are io_base + 0..255 (mod 65536), and the adapter
// decodes a 256-aligned window: only a non-zero multiple of 100h keeps every
// access on the adapter and away from the ports near 0.
bool usable_io_base(uint32_t io_base) {
    const uint32_t port = io_base & 0xFFFF;
    return port != 0 && (port & 0xFF) == 0;
}

// The context takes the device, its flags and its address.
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

// A 64-bit memory BAR whose low half is 0 counts as set when the backend
// maps by BAR index and the upper half is not 0; otherwise a low half of 0
// means "unset".
bool wide_bar_set(mtlib_handle_t handle, int offset, uint32_t bar) {
    if ((bar & kBarTypeMask) != kBarType64 || !platform::current().maps_bar_by_index())
        return false;
    uint32_t upper = 0;
    return mtlib_read_pci_cfg_dword(handle, offset + 4, &upper) == MTLIB_OK && upper != 0;
}

// Examines the BAR at 10h and the one after it. Returns 0 with the memory
// base (its low half), the index of its BAR and whether one was found, or the
// code of a failed BAR read.
int scan_bars(mtlib_handle_t handle, uint32_t io_base, uint32_t& mem_base, int& mem_bar,
              bool& found) {
    mem_base = 0;
    found = false;
    int offset = regs::cfg::kBar0;
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t bar = 0;
        if (int rc = mtlib_read_pci_cfg_dword(handle, offset, &bar)) return rc;
        if (bar & kBarIoSpace) {
            take_io_bar(handle, offset, bar, io_base);
            offset += 4;
        } else if (!found) {
            mem_bar = (offset - regs::cfg::kBar0) / 4;
            mem_base = bar & kMemBaseMask;
            found = mem_base != 0 || wide_bar_set(handle, offset, bar);
            offset += (bar & kBarTypeMask) == kBarType64 ? 8 : 4;
        }
    }
    return MTLIB_OK;
}

uint8_t cfg_byte(mtlib_handle_t handle, int offset) {
    uint8_t value = 0;  // a failed read counts as 0: end of the chain
    mtlib_read_pci_cfg_byte(handle, offset, &value);
    return value;
}

// Physical address of the device's 4 KiB window below `candidate`, from the
// bus/device/function that configuration accesses address.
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
    if (mtlib_read_pci_cfg_dword(handle, regs::cfg::kVendorId, &ids) != MTLIB_OK) return false;
    return ids == (dev.device_id << 16) + dev.vendor_id;
}

// Tries the candidates in order. 0 with pex_cfg set when one holds the
// device, 0 with pex_cfg null when none does, -1 when a window could not be
// mapped (later candidates are not tried).
int find_pex_window(mtlib_handle_t handle) {
    for (int n = 0; n < kCandidates; ++n) {
        const uint32_t candidate = kFirstCandidate - static_cast<uint32_t>(n) * kCandidateStep;
        void* window =
            dj_memory_map(window_address(candidate), regs::kPexCfgSize, "PE Config file");
        if (window == nullptr) return -1;
        lib_ctx.pex_cfg = static_cast<uint8_t*>(window);
        if (window_matches(handle)) return 0;
        dj_free(window);
        lib_ctx.pex_cfg = nullptr;
    }
    return 0;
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
// adapter has an I/O window; bus mastering stays as it was. Returns the code
// of a refused command register write (0 when it went through).
int enable_decoding(mtlib_handle_t handle) {
    uint16_t command = 0;
    mtlib_read_pci_cfg_word(handle, regs::cfg::kCommand, &command);
    if (!(command & regs::cfg::kCommandMem)) command |= regs::cfg::kCommandMem;
    if (!(command & regs::cfg::kCommandIo) && lib_ctx.cur_device.io_base != 0)
        command |= regs::cfg::kCommandIo;
    if (int rc = mtlib_write_pci_cfg_word(handle, regs::cfg::kCommand, command)) return rc;
    mtlib_read_pci_cfg_word(handle, regs::cfg::kCommand, &command);
    return MTLIB_OK;
}

int open_claimed(mtlib_handle_t handle, uint32_t io_base, uint32_t flags) {
    uint32_t mem_base = 0;
    int mem_bar = 0;
    bool found = false;
    if (int rc = scan_bars(handle, io_base, mem_base, mem_bar, found)) return rc;
    if (!found) return set_error(MTLIB_ERR_NO_MEM_BAR, kTextNoMemBar);
    if (lib_ctx.use_io && !usable_io_base(lib_ctx.cur_device.io_base))
        return set_error(MTLIB_ERR_NO_IO_BASE, kTextNoIoBase);
    const dj_bar bar{lib_ctx.bus_devfn, mem_bar};
    lib_ctx.reg_file = static_cast<uint8_t*>(
        dj_memory_map(mem_base, regs::kRegFileSize, "Mapped Register File", &bar));
    if (lib_ctx.reg_file == nullptr) return set_error(MTLIB_ERR_MAP_REGS, kTextMapRegs);
    if (int rc = map_pex_cfg(handle)) return rc;
    // A refused command write (a driver bound after the mapping, say) ends
    // the open with the configuration code: the adapter is not reset, and
    // the claim's release puts back what the host keeps for the run.
    if (int rc = enable_decoding(handle)) {
        dj_free(lib_ctx.reg_file);
        lib_ctx.reg_file = nullptr;
        return rc;
    }
    device_claimed = 1;
    if (!(flags & MTLIB_OPEN_NO_RESET)) mtlib_adapter_reset();
    return MTLIB_OK;
}

// --- Close -------------------------------------------------------------------

void release(uint8_t*& mapping) {
    if (mapping == nullptr) return;
    dj_free(mapping);
    mapping = nullptr;
}

}  // namespace

void forget_exclusive() {
    exclusive_device = -1;
}

int mtlib_is_pci_express_dev(mtlib_handle_t handle) {
    uint8_t pointer = cfg_byte(handle, regs::cfg::kCapPointer);
    for (int step = 0; pointer != 0 && step < kMaxCapabilities; ++step) {
        if (cfg_byte(handle, pointer) == kCapIdPciExpress) return 1;
        pointer = cfg_byte(handle, static_cast<uint8_t>(pointer + 1));
    }
    return 0;
}

int mtlib_poll_out_of_reset(mtlib_handle_t handle) {
    for (int poll = 0; poll < kResetPolls; ++poll) {
        uint8_t value = 0;
        if (int rc = mtlib_in8(handle, regs::kReset, &value)) return rc;
        if ((value & regs::kResetStateMask) == regs::kOutOfReset) return MTLIB_OK;
    }
    return set_error(MTLIB_ERR_RESET_TIMEOUT, kTextResetTimeout);
}

int mtlib_open_pci_device(mtlib_handle_t handle, const mtlib_pci_device* pci_dev, int use_io,
                          uint32_t io_base, uint32_t flags) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (pci_dev == nullptr) return set_error(MTLIB_ERR_PARAM, kTextParam);
    take_device(*pci_dev, use_io, flags);
    device_refused = 0;
    if (lib_ctx.use_io && io_base != 0 && !usable_io_base(io_base))
        return set_error(MTLIB_ERR_NO_IO_BASE, kTextBadIoBase);
    claim_exclusive();
    int rc = open_claimed(handle, io_base, flags);
    if (rc != MTLIB_OK) release_exclusive();
    return rc;
}

int mtlib_peek_in8(mtlib_handle_t handle, const mtlib_pci_device* pci_dev, uint16_t offset,
                   uint8_t* value_out) {
    return mtlib_peek_bytes(handle, pci_dev, offset, 1, value_out);
}

int mtlib_peek_bytes(mtlib_handle_t handle, const mtlib_pci_device* pci_dev, uint16_t offset,
                     uint16_t count, uint8_t* values_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (pci_dev == nullptr || values_out == nullptr || device_claimed || count == 0 ||
        offset >= regs::kRegFileSize || count > regs::kRegFileSize - offset)
        return set_error(MTLIB_ERR_PARAM, kTextParam);
    take_device(*pci_dev, 0, MTLIB_OPEN_NO_RESET | MTLIB_OPEN_NO_PEX_CFG);
    uint32_t mem_base = 0;
    int mem_bar = 0;
    bool found = false;
    int rc = scan_bars(handle, 0, mem_base, mem_bar, found);
    if (rc == MTLIB_OK && !found) rc = set_error(MTLIB_ERR_NO_MEM_BAR, kTextNoMemBar);
    if (rc == MTLIB_OK) {
        const dj_bar bar{lib_ctx.bus_devfn, mem_bar};
        void* file = dj_memory_map(mem_base, regs::kRegFileSize, "Mapped Register File", &bar);
        if (file == nullptr) {
            rc = set_error(MTLIB_ERR_MAP_REGS, kTextMapRegs);
        } else {
            for (uint16_t i = 0; i < count; ++i)
                values_out[i] = platform::current().read8(static_cast<uint8_t*>(file) + offset + i);
            dj_free(file);
        }
    }
    lib_ctx.cur_device = mtlib_pci_device{};
    lib_ctx.open_flags = 0;
    return rc;
}

int mtlib_driver_holds(mtlib_handle_t handle, const mtlib_pci_device* pci_dev) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (pci_dev == nullptr) return set_error(MTLIB_ERR_PARAM, kTextParam);
    const auto bus_devfn = static_cast<uint16_t>(
        pci_dev->bus * 256 + ((pci_dev->device * 8) & 0xFF) + pci_dev->function % 8);
    return platform::current().driver_holds(bus_devfn) ? 1 : 0;
}

int mtlib_close_pci_device(mtlib_handle_t handle) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    // After a refused configuration write the adapter is left as it is.
    if (device_claimed && !device_refused && !(lib_ctx.open_flags & MTLIB_OPEN_NO_RESET))
        mtlib_adapter_reset();
    release(lib_ctx.pex_cfg);
    release(lib_ctx.reg_file);
    device_claimed = 0;
    device_refused = 0;
    release_exclusive();
    lib_ctx.cur_device = mtlib_pci_device{};
    lib_ctx.open_flags = 0;
    return MTLIB_OK;
}

}  // namespace mtlib
