// The PCI access library's sysfs method, aimed at one sysfs tree.
//
// The library ends the process on what it considers fatal (an unreadable
// device directory, an entry it cannot parse). The session traps those
// errors and turns them into a failed call with the library's text, so a
// broken tree ends the run with a message instead of an exit behind the
// tool's back. The library's warnings are kept, not printed: the backend
// words its own lines.
#pragma once

#include <cstdint>
#include <string>

struct pci_access;
struct pci_dev;

namespace linux_host {

class LibPciSession {
public:
    LibPciSession() = default;
    ~LibPciSession();
    LibPciSession(const LibPciSession&) = delete;
    LibPciSession& operator=(const LibPciSession&) = delete;

    // Sets up the sysfs method with "sysfs.path" = `bus_pci_path` and scans
    // the devices. False, with error() set, when the library refuses.
    bool open(const std::string& bus_pci_path);
    // The scanned devices, in the library's own (directory) order.
    pci_dev* devices() const;

    // Exactly `length` bytes of configuration space at `pos`.
    bool read(pci_dev* device, int pos, uint8_t* buffer, int length);
    bool write(pci_dev* device, int pos, const uint8_t* buffer, int length);

    const std::string& error() const { return error_; }
    // The library's latest warning (for instance why a config file would
    // not open), cleared by the call.
    std::string take_warning();

private:
    pci_access* access_ = nullptr;
    std::string error_;
};

}  // namespace linux_host
