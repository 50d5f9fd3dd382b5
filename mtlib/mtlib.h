// mtlib, the manufacturing tool library: the tool's only road to the
// hardware. One library context, PCI enumeration through the PCI BIOS,
// device open/close with register access by memory or I/O ports, and PCI
// configuration-space access. Every operation returns 0 or a result code and
// keeps the text of the last failure; the library never prints, and ends the
// program only in the three cases under "Fatal endings" below.
#pragma once

#include <cstdint>

namespace mtlib {

using mtlib_handle_t = void*;

// Result codes.
inline constexpr int MTLIB_OK = 0;
inline constexpr int MTLIB_ERR_HANDLE = 1;
inline constexpr int MTLIB_ERR_PARAM = 2;
inline constexpr int MTLIB_ERR_NOT_SUPPORTED = 3;
inline constexpr int MTLIB_ERR_NO_PCI_BIOS = 10;
inline constexpr int MTLIB_ERR_CFG_ACCESS = 11;
inline constexpr int MTLIB_ERR_NOT_FOUND = 12;
inline constexpr int MTLIB_ERR_NOT_OPEN = 13;
// Open with register access through ports (use_io) on an adapter that has no
// I/O window (an io_base argument only moves an existing window): the ports
// would be those near port 0, which belong to the host, so open refuses with
// this code before anything is mapped. The same code refuses, before the
// base address register is touched, an io_base argument whose low 16 bits are
// not a non-zero multiple of 100h: the adapter decodes a 256-aligned window,
// so the ports above it would belong to someone else.
inline constexpr int MTLIB_ERR_NO_IO_BASE = 14;
inline constexpr int MTLIB_ERR_NO_MEM_BAR = 15;
inline constexpr int MTLIB_ERR_MAP_REGS = 16;
inline constexpr int MTLIB_ERR_MAP_PEX_CFG = 17;
// The adapter reset register did not report the end of reset within the
// poll's bound (mtlib_poll_out_of_reset).
inline constexpr int MTLIB_ERR_RESET_TIMEOUT = 18;
inline constexpr int MTLIB_ERR_NO_MEMORY = 30;

// Open flags.
inline constexpr uint32_t MTLIB_OPEN_NO_RESET = 1;
inline constexpr uint32_t MTLIB_OPEN_NO_PEX_CFG = 2;

struct mtlib_pci_id {
    uint32_t vendor_id;
    uint32_t device_id;
};

struct mtlib_pci_device {
    uint32_t vendor_id;
    uint32_t device_id;
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint32_t io_base;
};

// --- Context and enumeration -------------------------------------------------
// mtlib_init clears the context and checks for a PCI BIOS. Called again while
// a device is open, it closes that device first (resetting the adapter unless
// it was opened with MTLIB_OPEN_NO_RESET), so no register operation is left
// running on a dropped mapping.
int mtlib_init(mtlib_handle_t* handle_out);
int mtlib_finit(mtlib_handle_t handle);
// The list is allocated with std::calloc (256 zeroed records, at most 255 of
// them filled, in ID-table order); the caller releases it with std::free.
int mtlib_get_pci_device_list(mtlib_handle_t handle, const mtlib_pci_id* id_table,
                              mtlib_pci_device** list_out, int* count_out);
int mtlib_get_pci_device(mtlib_handle_t handle, const mtlib_pci_id* id_table,
                         mtlib_pci_device* device_out);
int mtlib_get_last_error_msg(mtlib_handle_t handle, const char** text_out);

// --- Open, close, registers --------------------------------------------------
// Open, beyond the codes of the interface:
// - a failed base-address-register read returns MTLIB_ERR_CFG_ACCESS with the
//   configuration text and maps nothing;
// - a refused write of the command register (decoding on) returns
//   MTLIB_ERR_CFG_ACCESS with the write's text, after dropping the mapping and
//   without a reset;
// - use_io with no I/O window and an io_base of 0 returns MTLIB_ERR_NO_IO_BASE
//   before anything is mapped;
// - the PCI Express capability walk examines at most 48 capabilities (all a
//   256-byte space can hold); a longer (looping) chain counts as "not PCI
//   Express";
// - the PCI Express window of a candidate is computed from the bus/device/
//   function that configuration accesses address (device mod 32, function
//   mod 8).
// Register operations refuse with MTLIB_ERR_PARAM (and a text) an access
// whose width would reach past the 16 KiB register file (memory path, offset
// taken mod 16384) or past the 256-port I/O window (I/O path), instead of
// touching what lies behind.
int mtlib_open_pci_device(mtlib_handle_t handle, const mtlib_pci_device* pci_dev, int use_io,
                          uint32_t io_base, uint32_t flags);
int mtlib_close_pci_device(mtlib_handle_t handle);
// Reads one register-file byte of a device that is not open, leaving the
// device as it is: no claim, no reset, no write of any kind. Its base
// address registers are read as open reads them, the register file is mapped
// for the one read and released (one entry of the mapping table). Works on a
// device that another run holds, which only reads can share. Returns 0 with
// the byte, or the code open would give for the same fault (a failed base
// address register read, no memory base, the mapping refused);
// MTLIB_ERR_PARAM while a device is open or for an offset past the register
// file. The naming walk uses it for the chip identifier.
int mtlib_peek_in8(mtlib_handle_t handle, const mtlib_pci_device* pci_dev, uint16_t offset,
                   uint8_t* value_out);
// The same for `count` consecutive bytes (byte reads, in address order)
// through one mapping; MTLIB_ERR_PARAM for a count of 0 or a range past the
// register file.
int mtlib_peek_bytes(mtlib_handle_t handle, const mtlib_pci_device* pci_dev, uint16_t offset,
                     uint16_t count, uint8_t* values_out);
// 1 when the host shows a kernel driver bound to the device (which peek and
// open then refuse), 0 when not; MTLIB_ERR_PARAM for a null record. Reads
// nothing of the device.
int mtlib_driver_holds(mtlib_handle_t handle, const mtlib_pci_device* pci_dev);
int mtlib_in8(mtlib_handle_t handle, uint16_t offset, uint8_t* value_out);
int mtlib_in16(mtlib_handle_t handle, uint16_t offset, uint16_t* value_out);
int mtlib_in32(mtlib_handle_t handle, uint16_t offset, uint32_t* value_out);
int mtlib_out8(mtlib_handle_t handle, uint16_t offset, uint32_t value);
int mtlib_out16(mtlib_handle_t handle, uint16_t offset, uint32_t value);
int mtlib_out32(mtlib_handle_t handle, uint16_t offset, uint32_t value);
// The end-of-reset poll that the library's own reset runs after reset off:
// reads the adapter reset register (tv::regs::kReset) through the register
// path of the open device, at most 100000 times without pause, until its bits
// 1..0 read 10b. Returns 0 then, MTLIB_ERR_RESET_TIMEOUT (with a text) when
// the bound runs out, or the code of a refused register read. Callers that
// drive reset on and off themselves (the configuration loader restart) wait
// with it too, so both waits keep one bound.
int mtlib_poll_out_of_reset(mtlib_handle_t handle);

// --- Configuration space -----------------------------------------------------
// A write that the host refuses marks the adapter as given up until the next
// open or close: register operations then return MTLIB_ERR_NOT_OPEN ("Device
// given up after a refused PCI config space write") and close does not reset
// it, so nothing more is written to an adapter that a kernel driver may have
// taken.
// Word offsets must be even and dword offsets multiples of 4: a violation is a
// caller bug and ends the program through the fatal handler (assertion). On
// the mapped PCI Express path an access past the 4 KiB window is refused with
// MTLIB_ERR_PARAM and a text.
int mtlib_read_pci_cfg_byte(mtlib_handle_t handle, int offset, uint8_t* value_out);
int mtlib_read_pci_cfg_word(mtlib_handle_t handle, int offset, uint16_t* value_out);
int mtlib_read_pci_cfg_dword(mtlib_handle_t handle, int offset, uint32_t* value_out);
int mtlib_write_pci_cfg_byte(mtlib_handle_t handle, int offset, uint8_t value);
int mtlib_write_pci_cfg_word(mtlib_handle_t handle, int offset, uint16_t value);
int mtlib_write_pci_cfg_dword(mtlib_handle_t handle, int offset, uint32_t value);

// --- Memory services (not available on this platform: argument checks only) -
int mtlib_map_phys_mem(mtlib_handle_t handle, uint32_t phys_addr, uint32_t size, void** virt_out);
int mtlib_unmap_phys_mem(mtlib_handle_t handle, void* virt_addr, uint32_t size);
int mtlib_alloc_sys_mem(mtlib_handle_t handle, uint32_t size, void** virt_out);
int mtlib_free_sys_mem(mtlib_handle_t handle, void* virt_addr);
int mtlib_virt_to_phys(mtlib_handle_t handle, void* virt_addr, uint32_t* phys_out);
// The physical address travels as a pointer-sized value, so both address
// conversions take two pointers and check both.
int mtlib_phys_to_virt(mtlib_handle_t handle, void* phys_addr, void** virt_out);

// --- Fatal endings --------------------------------------------------------
// The library ends the program on its own in three cases, each through one
// settable handler given the kind and a one-line diagnostic ending in a line
// feed:
// - reset_timeout: an adapter reset that never completes,
//   "mtlib: adapter BB:DD.F did not leave reset";
// - assertion: a broken alignment precondition of configuration access,
//   "mtlib: <function>: Assertion '<condition>' failed.", e.g. the condition
//   "(offset & 1) == 0";
// - device_busy: open finds the adapter claimed by another run (checked
//   before anything is read from or written to it), "mtlib: <why>". Ending
//   rather than failing the open keeps a busy adapter in the numbering of the
//   adapter names, so a name never selects another adapter.
// The default handler flushes standard output, writes the diagnostic to
// standard error, then calls std::abort() (assertion) or std::exit(1) (the
// others). A handler that wants the caller to go on must leave by throwing;
// if it returns, the default ending follows. set_fatal_handler(nullptr)
// restores the default; it returns the previous handler. reset_state()
// leaves the handler as it is.
enum class FatalKind { reset_timeout, assertion, device_busy };
using FatalHandler = void (*)(FatalKind kind, const char* message);
FatalHandler set_fatal_handler(FatalHandler handler);

// Restores the library to its program-start state (context, device_claimed,
// the adapter claim record and the mapping table). For tests, and for a
// process that peeks at more adapters than the mapping table holds (the
// line's survey), between adapters, with no device open.
void reset_state();

}  // namespace mtlib
