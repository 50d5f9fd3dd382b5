// The functions the library has opened (claimed) on the host.
//
// A claim ties the run to one function until it is released: only a claimed
// function's configuration space is written, only its memory BARs are mapped
// and only its I/O BAR reaches ports.
//
// Exclusive use: the run that claims a function holds an advisory lock
// (flock) on its sysfs configuration file until it releases it, so two runs
// of the tool never interleave their transfers on one adapter. The lock goes
// away with the process, whatever way it ends. A function whose
// configuration file cannot be opened is claimed without a lock (nothing can
// be done with it anyway).
//
// A claim can be stopped: after a refusal that makes the open pointless (the
// I/O window would have to move), nothing more of that function is mapped or
// reached through ports until it is released and claimed again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/pci_bus.h"

namespace linux_host {

class DeviceClaims {
public:
    DeviceClaims() = default;
    ~DeviceClaims();
    DeviceClaims(const DeviceClaims&) = delete;
    DeviceClaims& operator=(const DeviceClaims&) = delete;

    // False at once when another process holds the function; `why` then
    // names it.
    bool claim(const PciFunction& function, std::string& why);
    void release(uint16_t bus_devfn);

    bool holds(uint16_t bus_devfn) const { return held_.count(bus_devfn) != 0; }
    // Claimed and not stopped.
    bool usable(uint16_t bus_devfn) const;
    void stop(uint16_t bus_devfn);
    std::vector<uint16_t> held() const;

private:
    struct Claim {
        int lock_fd = -1;  // the locked configuration file, or -1
        bool stopped = false;
    };
    std::map<uint16_t, Claim> held_;  // by bus/devfn word
};

}  // namespace linux_host
