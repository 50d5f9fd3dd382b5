// Internals shared by the library's sources: the single context and the
// open-device flag, the failure texts several operations use, and the helpers
// that more than one source file calls. Tests of the library's own steps
// include it too.
#pragma once

#include <cstdint>

#include "mtlib/mtlib.h"
#include "mtlib/talvo_regs.h"

namespace mtlib {

namespace regs = tv::regs;

struct mtlib_context {
    uint16_t bus_devfn;           // open device: bus << 8 | device << 3 | function
    uint8_t* reg_file;            // mapped 16 KiB register file, or null
    uint8_t* pex_cfg;             // mapped 4 KiB PCI Express configuration space, or null
    uint8_t use_io;               // non-zero: registers through I/O ports
    mtlib_pci_device cur_device;  // copy of the opened record; io_base = I/O window
    uint32_t open_flags;          // flags given to open
    char err_msg[256];            // last failure text, NUL-terminated
};

// The library's one context; its address is the handle.
extern mtlib_context lib_ctx;
// Non-zero from the end of a successful open until close.
extern int device_claimed;
// Non-zero once the host refused a configuration write through the PCI BIOS
// (a kernel driver took the adapter, say), until the next open or close: the
// adapter is no longer the library's to write, so register operations refuse
// and close leaves out its reset.
extern int device_refused;

// --- Failure texts of more than one operation ------------------------------
inline constexpr const char* kTextParam = "At least one invalid function parameter";
inline constexpr const char* kTextNotOpen = "No device opened";
inline constexpr const char* kTextRefused =
    "Device given up after a refused PCI config space write";

// Copies `text` into err_msg (at most 255 characters) and returns `code`.
int set_error(int code, const char* text);

inline bool foreign_handle(mtlib_handle_t handle) {
    return handle != &lib_ctx;
}

// --- Interrupt-level bracket around every PCI BIOS call (mtlib_cfg.cpp) ----
int spl5();
int spl0();
void splx(int level);

// --- Open device (mtlib_device.cpp) ----------------------------------------
// 1 when the open device has a PCI Express capability, 0 otherwise.
int mtlib_is_pci_express_dev(mtlib_handle_t handle);
// Forgets the adapter claim without giving it back (program-start state).
void forget_exclusive();

// --- Fatal endings (mtlib_context.cpp) -------------------------------------
// Passes the ending through the settable handler, then ends the program.
[[noreturn]] void fatal(FatalKind kind, const char* message);

}  // namespace mtlib
