// The PCI functions of the host, as the PCI access library scans them from
// sysfs, with their configuration space.
//
// Only PCI domain 0 is addressable: the program names a function by a 16-bit
// bus/device/function word, which has no room for a domain. Functions of
// other domains are kept aside so that a search can say why an adapter there
// is not found.
//
// The scan reads the 64-byte header of every function (its IDs), no more:
// the rest of a function's configuration space is read only once a search
// has matched its IDs (probe_full), so devices the tool has no business with
// see no reads past their header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/libpci_session.h"
#include "platform/linux/sysfs_device.h"

namespace linux_host {

struct PciFunction {
    SysfsDevice sysfs;
    pci_dev* handle = nullptr;
    // From configuration bytes 0..3, as a BIOS search sees them; 0xFFFF
    // when configuration space cannot be read.
    uint16_t vendor_id = 0xFFFF;
    uint16_t device_id = 0xFFFF;
    // How many bytes of configuration space can be read: 0 or 64 after the
    // scan, 64, 128 or 256 once probe_full has run.
    int readable = 0;
    bool fully_probed = false;
    // A search of this run (find_device) has returned it: the tool may read
    // its identifier through a read-only mapping without claiming it.
    bool searched = false;
    std::string read_problem;  // why not all 256 bytes can be read
    // The IDs of the kernel's `vendor` and `device` files, which stay
    // readable when configuration space is not; 0xFFFF when missing.
    uint16_t listed_vendor_id = 0xFFFF;
    uint16_t listed_device_id = 0xFFFF;
};

struct ForeignFunction {
    std::string name;
    unsigned domain = 0;
    uint16_t vendor_id = 0xFFFF;
    uint16_t device_id = 0xFFFF;
    std::string dir;
};

class PciBus {
public:
    explicit PciBus(std::string sysfs_root);

    const std::string& sysfs_root() const { return root_; }
    // <root>/bus/pci and <root>/bus/pci/devices.
    std::string bus_pci_path() const;
    std::string devices_path() const;

    // Scans once; later calls return the first outcome. False with
    // scan_error() set when the access library refuses the tree.
    bool scan();
    const std::string& scan_error() const { return scan_error_; }

    // Domain-0 functions in ascending bus, device, function order.
    const std::vector<PciFunction>& functions();
    std::vector<PciFunction>& mutable_functions();
    const std::vector<ForeignFunction>& foreign();
    PciFunction* find(uint16_t bus_devfn);

    // Finds how much of the function's configuration space reads back.
    void probe_full(PciFunction& function);

    bool read_config(PciFunction& function, int pos, uint8_t* buffer, int length);
    bool write_config(PciFunction& function, int pos, const uint8_t* buffer, int length);
    std::string take_warning() { return session_.take_warning(); }

private:
    void collect();
    void probe_header(PciFunction& function);

    std::string root_;
    LibPciSession session_;
    bool scanned_ = false;
    bool scan_ok_ = false;
    std::string scan_error_;
    std::vector<PciFunction> functions_;
    std::vector<ForeignFunction> foreign_;
};

}  // namespace linux_host
