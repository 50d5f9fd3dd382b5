// x86 port input and output, limited to the I/O BAR of the open adapter.
//
// A port access that lies wholly inside an I/O BAR (lines 0..5 of the
// resource table, as the kernel assigned them) of a claimed function without
// a kernel driver is one pread or pwrite of exactly the asked width on that
// BAR's sysfs resource file, at the port's offset in the BAR; the kernel then
// performs the in/out instruction of that width. Every other port (legacy
// devices, the PCI configuration mechanism at CF8h, the window of any other
// function) is refused: reads give all ones, writes are dropped, and the
// first refusal of each kind is explained on stderr. The data is
// little-endian, as on x86.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/linux/device_claims.h"
#include "platform/linux/diagnostics.h"
#include "platform/linux/pci_bus.h"

namespace linux_host {

class PortIo {
public:
    PortIo(PciBus& bus, DeviceClaims& claims, Diagnostics& diagnostics);
    ~PortIo();
    PortIo(const PortIo&) = delete;
    PortIo& operator=(const PortIo&) = delete;

    // `width` is 1, 2 or 4. A refused read leaves all ones in `value`.
    void read(uint16_t port, int width, uint32_t& value);
    void write(uint16_t port, int width, uint32_t value);
    // Closes the windows of a function that is released.
    void release(uint16_t bus_devfn);

private:
    struct Window {
        const SysfsDevice* device = nullptr;
        int bar = -1;
        uint64_t start = 0;
        int fd = -1;
        bool refused = false;
    };
    using Key = std::pair<uint16_t, int>;  // bus/devfn word, BAR

    // The open window holding the whole access, or null (after a line).
    Window* usable(uint16_t port, int width);
    bool open_window(Window& window);
    std::string windowless_hint();
    void explain_failure(const Window& window, const char* what);

    PciBus& bus_;
    DeviceClaims& claims_;
    Diagnostics& diag_;
    std::map<Key, Window> windows_;
};

}  // namespace linux_host
