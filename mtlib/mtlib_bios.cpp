// The two PCI BIOS services of the context: presence check and find device.
#include "mtlib/mtlib_internal.h"
#include "mtlib/platform.h"

namespace mtlib {
namespace {

constexpr uint16_t kSignaturePC = 0x4350;  // DL = 'P', DH = 'C'

}  // namespace

int mtlib_pci_check() {
    uint32_t edx = 0;
    int level = spl5();
    platform::BiosStatus status = platform::current().pci_bios_present(edx);
    splx(level);
    return status.ok() && (edx & 0xFFFF) == kSignaturePC ? 0 : 1;
}

int mtlib_find_pci_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                          uint16_t* bus_devfn_out) {
    uint16_t bus_devfn = 0;
    int level = spl5();
    platform::BiosStatus status =
        platform::current().pci_find_device(device_id, vendor_id, index, bus_devfn);
    splx(level);
    if (!status.ok()) return 1;
    *bus_devfn_out = bus_devfn;
    return 0;
}

}  // namespace mtlib
