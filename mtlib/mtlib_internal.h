// Internals shared by the library's sources: the handle check, the failure
// texts, the PCI BIOS helpers, the interrupt-level bracket, the adapter reset
// and the fatal endings.
#pragma once

#include <cstdint>

#include "mtlib/mtlib.h"
#include "mtlib/mtlib_state.h"

namespace mtlib {

// --- Failure texts -------------------------------------------------------
inline constexpr const char* kTextParam = "At least one invalid function parameter";
inline constexpr const char* kTextNotSupported = "Function not yet supported on this system";
inline constexpr const char* kTextNotFound = "Desired PCI device not found";
inline constexpr const char* kTextNotOpen = "No device opened";
inline constexpr const char* kTextNoMemBar = "No base address for PCI memory space defined";
inline constexpr const char* kTextMapRegs = "Failed to map control register file";
inline constexpr const char* kTextMapPexCfg = "Failed to map PCI Express Configuration Space";
inline constexpr const char* kTextPexNotFound = "PCI Express Configuration Space mapping not found";
inline constexpr const char* kTextNoMemory = "Failed to allocate memory for PCI device list";
inline constexpr const char* kTextNoIoBase =
    "No I/O base address for register access through I/O ports defined";
inline constexpr const char* kTextBadIoBase =
    "I/O base address for register access through I/O ports must be a non-zero multiple of 100h";
inline constexpr const char* kTextRegRange = "Register access reaches past the register window";
inline constexpr const char* kTextPexRange =
    "Config space access reaches past the PCI Express configuration window";
inline constexpr const char* kTextReadByte = "Failed to read one byte from PCI/PEX config space";
inline constexpr const char* kTextReadWord = "Failed to read one word from PCI/PEX config space";
inline constexpr const char* kTextReadDword = "Failed to read one dword from PCI/PEX config space";
inline constexpr const char* kTextWriteByte = "Failed to write one byte to PCI/PEX config space";
inline constexpr const char* kTextWriteWord = "Failed to write one word to PCI/PEX config space";
inline constexpr const char* kTextWriteDword = "Failed to write one dword to PCI/PEX config space";

// Copies `text` into err_msg (at most 255 characters) and returns `code`.
int set_error(int code, const char* text);

inline bool foreign_handle(mtlib_handle_t handle) {
    return handle != &lib_ctx;
}

// --- Window sizes ----------------------------------------------------------
inline constexpr uint32_t kRegFileSize = 0x4000;  // register file
inline constexpr uint32_t kPexCfgSize = 0x1000;   // PCI Express configuration space
inline constexpr uint32_t kIoWindowSize = 0x100;  // I/O ports

// --- Interrupt-level bracket around every PCI BIOS call (empty here) -------
int spl5();
int spl0();
void splx(int level);

// --- PCI BIOS ------------------------------------------------------------
// 0 when a PCI BIOS is present, 1 otherwise.
int mtlib_pci_check();
// 0 and the bus/devfn word when the index-th function with these IDs exists;
// 1 (nothing written) otherwise.
int mtlib_find_pci_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                          uint16_t* bus_devfn_out);

// --- Adapter -------------------------------------------------------------
// 1 when the open device has a PCI Express capability, 0 otherwise.
int mtlib_is_pci_express_dev(mtlib_handle_t handle);
// Looks for the device's PCI Express configuration window among the
// candidate bases: 0 with pex_cfg set (found) or null (not found), -1 when a
// candidate window could not be mapped.
int find_pex_window(mtlib_handle_t handle);
// Reset on, reset off, poll for the end of reset; ends the program when the
// adapter never leaves reset.
void mtlib_adapter_reset();

// --- Fatal endings ---------------------------------------------------------
[[noreturn]] void fatal(FatalKind kind, const char* message);
// Gives up the adapter that open claimed for this run, if any.
void release_exclusive();
[[noreturn]] void assertion_failed(const char* condition, const char* function);

}  // namespace mtlib

// Alignment preconditions of configuration access: active also with NDEBUG.
#define MTLIB_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::mtlib::assertion_failed(#condition, __func__))
