// The page-aligned allocation and the DPMI 0508h stand-in: physical pages are
// made visible by mapping a memory BAR of the open (claimed) adapter through
// its sysfs resource file.
//
// alloc_pages reserves address space only (an anonymous PROT_NONE mapping):
// an access before a mapping faults instead of reading invented data.
//
// map_bar maps BAR `bar` (resource line `bar`) of the function at bus_devfn
// from its start: read-write when the function is claimed, read-only when it
// is not but a search of this run returned it (the tool names adapters by a
// register it reads without opening them, also adapters another run holds).
// A read-only mapping comes from the resource file opened for reading only
// and is mapped PROT_READ, so nothing can be written through it; nothing else
// of such a function is opened, written or claimed (no driver_override).
//
// The address the library read is checked in full: its low half against the
// kernel's start of that BAR, and the BAR's upper register (of a 64-bit BAR)
// against the start's upper half, so a BAR the kernel placed above 4 GiB is
// mapped and a BAR register that no longer holds what the kernel assigned is
// not. map_physical, the mapping by a 32-bit address, accepts only a range
// wholly inside a memory BAR of a claimed function below 4 GiB. No other
// function is ever looked at, and no other physical memory is mapped: not
// system RAM, not the expansion ROM, not configuration space windows. A
// function with a kernel driver or out of D0 is refused. Every refusal is
// explained once on stderr.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/linux/device_claims.h"
#include "platform/linux/diagnostics.h"
#include "platform/linux/pci_bus.h"

namespace linux_host {

class BarMapper {
public:
    BarMapper(PciBus& bus, DeviceClaims& claims, Diagnostics& diagnostics);
    ~BarMapper();
    BarMapper(const BarMapper&) = delete;
    BarMapper& operator=(const BarMapper&) = delete;

    void* alloc_pages(uint32_t size);
    // Only regions from alloc_pages that are not mapped are given back.
    void free_pages(void* region, uint32_t size);
    // `region` must come from alloc_pages and hold `size` bytes; `phys`,
    // `low` and `size` are multiples of 4096 (and of the system page size).
    bool map_bar(void* region, uint16_t bus_devfn, int bar, uint32_t low, uint32_t size);
    bool map_physical(void* region, uint32_t phys, uint32_t size);
    // Gives the whole region back (the program does not use it again).
    void unmap_physical(void* region, uint32_t size);

private:
    struct Region {
        uint32_t size = 0;
        bool mapped = false;
    };

    bool acceptable(void* region, uint32_t phys, uint32_t size) const;
    bool start_matches(PciFunction& function, int bar, uint32_t low);
    bool may_touch(const PciFunction& function);
    void explain_outside(uint32_t phys, uint32_t size);
    enum class Access { read_only, read_write };
    bool map_file(void* region, const SysfsDevice& device, int bar, uint64_t offset, uint32_t size,
                  Access access);
    static void reserve(void* region, uint32_t size);

    PciBus& bus_;
    DeviceClaims& claims_;
    Diagnostics& diag_;
    std::map<void*, Region> regions_;
};

}  // namespace linux_host
