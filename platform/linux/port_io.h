// x86 port input and output, limited to the I/O BARs of PCI functions.
//
// A port access that lies wholly inside an I/O BAR (lines 0..5 of a domain-0
// function's resource table) of a function without a kernel driver is one
// pread or pwrite of exactly the asked width on that BAR's sysfs resource
// file, at the port's offset in the BAR; the kernel then performs the in/out
// instruction of that width. Every other port (legacy devices, the PCI
// configuration mechanism at CF8h, a driver-bound function's window) is
// refused: reads give all ones, writes are dropped, and the first refusal of
// each kind is explained on stderr. The data is little-endian, as on x86.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/linux/diagnostics.h"
#include "platform/linux/pci_bus.h"

namespace linux_host {

class PortIo {
public:
    PortIo(PciBus& bus, Diagnostics& diagnostics);
    ~PortIo();
    PortIo(const PortIo&) = delete;
    PortIo& operator=(const PortIo&) = delete;

    // `width` is 1, 2 or 4. A refused read leaves all ones in `value`.
    void read(uint16_t port, int width, uint32_t& value);
    void write(uint16_t port, int width, uint32_t value);

private:
    struct Window {
        const SysfsDevice* device = nullptr;
        int bar = -1;
        uint64_t start = 0;
        uint64_t end = 0;
        int fd = -1;
        bool refused = false;
    };

    // The window holding the whole access, opened, or null (after a line).
    Window* usable(uint16_t port, int width);
    void load();
    bool open_window(Window& window);
    void explain_failure(const Window& window, const char* what);

    PciBus& bus_;
    Diagnostics& diag_;
    bool loaded_ = false;
    std::vector<Window> windows_;
};

}  // namespace linux_host
