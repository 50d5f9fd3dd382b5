// Exclusive use of an adapter on the host: the run that opens a function holds
// an advisory lock (flock) on its sysfs configuration file until it closes it,
// so two runs of the tool never interleave their transfers on one adapter.
// The lock goes away with the process, whatever way it ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/linux/pci_bus.h"

namespace linux_host {

class DeviceClaims {
public:
    DeviceClaims() = default;
    ~DeviceClaims();
    DeviceClaims(const DeviceClaims&) = delete;
    DeviceClaims& operator=(const DeviceClaims&) = delete;

    // False at once when another process holds the function; `why` then
    // names it. A function whose configuration file cannot be opened is not
    // locked (nothing can be done with it anyway).
    bool claim(const PciFunction& function, std::string& why);
    void release(uint16_t bus_devfn);

private:
    std::map<uint16_t, int> held_;  // bus/devfn word -> locked file descriptor
};

}  // namespace linux_host
