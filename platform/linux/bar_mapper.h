// The page-aligned allocation and the DPMI 0508h stand-in: physical pages are
// made visible by mapping a PCI memory BAR's sysfs resource file.
//
// alloc_pages reserves address space only (an anonymous PROT_NONE mapping):
// an access before map_physical faults instead of reading invented data.
// map_physical accepts a range only when it lies wholly inside one memory BAR
// (lines 0..5 of a domain-0 function's resource table) of a function that no
// kernel driver is bound to; it then maps resource<n> over the reservation at
// offset phys - BAR start. No other physical memory is ever mapped: not
// system RAM, not the expansion ROM, not configuration space windows. Every
// refusal is explained once on stderr.
//
// The program passes 32-bit physical addresses, so a BAR the kernel placed
// above 4 GiB cannot be named; a refusal that hits the low half of such a BAR
// says so.
#pragma once

#include <cstdint>
#include <map>

#include "platform/linux/diagnostics.h"
#include "platform/linux/pci_bus.h"

namespace linux_host {

class BarMapper {
public:
    BarMapper(PciBus& bus, Diagnostics& diagnostics);
    ~BarMapper();
    BarMapper(const BarMapper&) = delete;
    BarMapper& operator=(const BarMapper&) = delete;

    void* alloc_pages(uint32_t size);
    // Only regions from alloc_pages that are not mapped are given back.
    void free_pages(void* region, uint32_t size);
    // `region` must come from alloc_pages and hold `size` bytes; `phys` and
    // `size` are multiples of 4096 (and of the system page size).
    bool map_physical(void* region, uint32_t phys, uint32_t size);
    // Gives the whole region back (the program does not use it again).
    void unmap_physical(void* region, uint32_t size);

private:
    struct Region {
        uint32_t size = 0;
        bool mapped = false;
    };
    struct Target {
        const SysfsDevice* device = nullptr;
        int bar = -1;
        uint64_t offset = 0;
    };

    bool acceptable(void* region, uint32_t phys, uint32_t size) const;
    Target find_bar(uint32_t phys, uint32_t size);
    void explain_outside(uint32_t phys, uint32_t size);
    bool map_file(void* region, const Target& target, uint32_t size);
    static void reserve(void* region, uint32_t size);

    PciBus& bus_;
    Diagnostics& diag_;
    std::map<void*, Region> regions_;
};

}  // namespace linux_host
