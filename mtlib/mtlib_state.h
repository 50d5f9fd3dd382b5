// The library's module state: the single context `lib_ctx` and the flag
// `device_claimed`. Only the library's own sources include this header.
#pragma once

#include <cstdint>

#include "mtlib/mtlib.h"

namespace mtlib {

struct mtlib_context {
    uint16_t bus_devfn;           // open device: bus << 8 | device << 3 | function
    uint8_t* reg_file;            // mapped 16 KiB register file, or null
    uint8_t* pex_cfg;             // mapped 4 KiB PCI Express configuration space, or null
    uint8_t use_io;               // non-zero: registers through I/O ports
    mtlib_pci_device cur_device;  // copy of the opened record; io_base = I/O window
    uint32_t open_flags;          // flags given to open
    char err_msg[256];            // last failure text, NUL-terminated
};

extern mtlib_context lib_ctx;
// Non-zero from the end of a successful open until close.
extern int device_claimed;
// The bus/devfn word of the adapter this run holds exclusively (from the
// start of open until close, or the failure of open), or -1.
extern int exclusive_device;

}  // namespace mtlib
