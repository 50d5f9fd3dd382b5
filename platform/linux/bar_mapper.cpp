/*
 * Puts PCI memory BARs into the program's address space through the resource files in sysfs. A
 * region starts as an inaccessible reservation in regions_, which records its rounded length and
 * whether a BAR lies over it. A mapping request names the BAR by index or by physical address;
 * both ways check the region, the function and the BAR's address before map_file lays the resource
 * file over the reservation. The mapped flag then decides how the region ends: free_pages takes
 * unmapped regions, unmap_physical mapped ones. Refusals on account of the function, the BAR or
 * the file are explained through diag_.
 */
#include "platform/linux/bar_mapper.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/linux/host_access.h"

namespace linux_host {
namespace {

constexpr uint64_t k4G = 0x100000000ull;
constexpr int kFirstBar = 0x10;
constexpr uint32_t kMemFlagBits = 0xF;  // space, type and prefetch bits of a memory BAR

// Falls back to 4096 when sysconf reports no usable value, so the divisions and remainders that
// use it never meet zero.
uint64_t page_size() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

// The sum is taken in 64 bits, but the result is cut to 32: with 4096-byte pages, 0x1001 gives
// 0x2000, while 0xFFFFF001 gives 0. The caller must check for a result smaller than its argument.
uint32_t round_up(uint32_t size) {
    uint64_t page = page_size();
    return static_cast<uint32_t>((uint64_t{size} + page - 1) / page * page);
}

// The top byte is widened before its shift, because as a promoted int a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

BarMapper::BarMapper(PciBus& bus, DeviceClaims& claims, Diagnostics& diagnostics)
    : bus_(bus), claims_(claims), diag_(diagnostics) {}

// Covers reservations and mapped BARs alike, since both occupy the recorded length at the recorded
// address.
BarMapper::~BarMapper() {
    for (auto& [address, region] : regions_) munmap(address, region.size);
}

void* BarMapper::alloc_pages(uint32_t size) {
    if (size == 0) return nullptr;
    uint32_t length = round_up(size);
    if (length < size) return nullptr;  // wrapped past 4 GiB
    // PROT_NONE holds the address range without giving usable memory: touching the region before a
    // BAR is mapped over it faults.
    void* p = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    regions_[p] = Region{length, false};
    return p;
}

// The size argument is ignored in favour of the recorded, rounded length. Unknown addresses and
// mapped regions are left alone.
void BarMapper::free_pages(void* region, uint32_t) {
    auto it = regions_.find(region);
    if (it == regions_.end() || it->second.mapped) return;
    munmap(region, it->second.size);
    regions_.erase(it);
}

void BarMapper::unmap_physical(void* region, uint32_t) {
    auto it = regions_.find(region);
    if (it == regions_.end() || !it->second.mapped) return;
    munmap(region, it->second.size);
    regions_.erase(it);
}

// A region takes one mapping in its life, no longer than its reservation. The host's page size
// counts besides the interface's 4096: on a host with 16 KiB pages a 4 KiB request is refused, as
// mmap works in whole pages.
bool BarMapper::acceptable(void* region, uint32_t phys, uint32_t size) const {
    auto it = regions_.find(region);
    uint64_t page = page_size();
    return it != regions_.end() && !it->second.mapped && size != 0 && size <= it->second.size &&
           phys % 4096 == 0 && size % 4096 == 0 && phys % page == 0 && size % page == 0;
}

// Nothing is mapped of a function with a kernel driver or out of D0.
bool BarMapper::may_touch(const PciFunction& f) {
    if (auto driver = bound_driver(f.sysfs)) {
        diag_.once("driver:" + f.sysfs.name,
                   driver_bound_text(f.sysfs, *driver, bus_.sysfs_root()));
        return false;
    }
    if (auto problem = power_state_problem(f.sysfs); !problem.empty()) {
        diag_.once("power:" + f.sysfs.name, problem);
        return false;
    }
    return true;
}

bool BarMapper::map_bar(void* region, uint16_t bus_devfn, int bar, uint32_t low, uint32_t size) {
    if (!acceptable(region, low, size)) return false;
    PciFunction* f = bus_.find(bus_devfn);
    // A function that is not claimed still passes if its searched flag is set, but it gets a
    // read-only mapping further down.
    const bool claimed = f != nullptr && claims_.holds(bus_devfn);
    if (f == nullptr || (!claimed && !f->searched)) {
        diag_.once(format("unclaimed:%04x", bus_devfn),
                   format("mapping a BAR of %02x:%02x.%d is refused: that function is not open",
                          bus_devfn >> 8, bus_devfn >> 3 & 31, bus_devfn & 7));
        return false;
    }
    if (claimed && !claims_.usable(bus_devfn)) return false;  // said when it stopped
    // The range check comes before the indexing, so a bad index becomes a null pointer and is
    // refused together with BARs that are not memory.
    const Resource* r =
        bar >= 0 && bar < kBarCount ? &f->sysfs.resources[static_cast<size_t>(bar)] : nullptr;
    if (r == nullptr || !r->is_mem()) {
        diag_.once(format("nobar:%s:%d", f->sysfs.name.c_str(), bar),
                   format("BAR %d of %s is not a memory BAR that the kernel assigned (unset, "
                          "disabled or of another kind); nothing is mapped",
                          bar, f->sysfs.name.c_str()));
        return false;
    }
    if (r->size() < size) {
        diag_.once(format("small:%s:%d", f->sysfs.name.c_str(), bar),
                   format("BAR %d of %s holds %llx bytes, fewer than the %x to be mapped", bar,
                          f->sysfs.name.c_str(), static_cast<unsigned long long>(r->size()), size));
        return false;
    }
    if (!start_matches(*f, bar, low) || !may_touch(*f)) return false;
    const Access access = claimed ? Access::read_write : Access::read_only;
    if (!map_file(region, f->sysfs, bar, 0, size, access)) return false;
    // Set only after map_file succeeds; after a failure the region stays a reservation that can be
    // tried again or freed.
    regions_[region].mapped = true;
    return true;
}

// The BAR as configuration space holds it (the library's low half, the upper
// register read here) must be where the kernel put it: the resource file
// reaches the kernel's range, and a BAR register that says otherwise means
// the adapter decodes some other address.
bool BarMapper::start_matches(PciFunction& f, int bar, uint32_t low) {
    const Resource& r = f.sysfs.resources[static_cast<size_t>(bar)];
    uint64_t start = low;
    // A 64-bit BAR keeps its upper half in the next register: for BAR 0 that is the one at 0x14. A
    // low half of 0 with an upper half of 1 gives 0x100000000.
    if (r.is_mem64() && bar + 1 < kBarCount) {
        uint8_t upper[4];
        if (!bus_.read_config(f, kFirstBar + 4 * (bar + 1), upper, 4)) {
            diag_.once("upper:" + f.sysfs.name, format("cannot read the upper half of BAR %d of %s",
                                                       bar, f.sysfs.name.c_str()));
            return false;
        }
        start |= static_cast<uint64_t>(le32(upper)) << 32;
    }
    // The flag bits are masked only on the kernel's side, so callers must pass `low` without them.
    if (start == (r.start & ~uint64_t{kMemFlagBits})) return true;
    diag_.once(format("stale:%s:%d", f.sysfs.name.c_str(), bar),
               format("BAR %d of %s holds %llx, but the kernel placed it at %llx; the adapter no "
                      "longer decodes what the kernel assigned, nothing is mapped (reboot, or "
                      "remove and rescan the function)",
                      bar, f.sysfs.name.c_str(), static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(r.start)));
    return false;
}

// Finds the BAR from the address alone, so only usable claimed functions are searched, and the
// mapping is always writable. The first page-aligned match decides: if a check or the mapping
// fails there, the call fails without trying another BAR.
bool BarMapper::map_physical(void* region, uint32_t phys, uint32_t size) {
    if (!acceptable(region, phys, size)) return false;
    for (uint16_t bus_devfn : claims_.held()) {
        PciFunction* f = bus_.find(bus_devfn);
        if (f == nullptr || !claims_.usable(bus_devfn)) continue;
        for (int bar = 0; bar < kBarCount; ++bar) {
            const Resource& r = f->sysfs.resources[static_cast<size_t>(bar)];
            if (!r.is_mem() || !r.contains(phys, size)) continue;
            // The resource file begins at the BAR's start, so the address becomes a distance:
            // 0xF0004000 in a BAR at 0xF0000000 is file offset 0x4000.
            uint64_t offset = phys - r.start;
            if (offset % page_size() != 0) continue;  // BAR not page aligned
            uint8_t reg[4];
            if (!bus_.read_config(*f, kFirstBar + 4 * bar, reg, 4) ||
                !start_matches(*f, bar, le32(reg) & ~kMemFlagBits) || !may_touch(*f) ||
                !map_file(region, f->sysfs, bar, offset, size, Access::read_write))
                return false;
            regions_[region].mapped = true;
            return true;
        }
    }
    explain_outside(phys, size);
    return false;
}

void BarMapper::explain_outside(uint32_t phys, uint32_t size) {
    std::string text = format(
        "physical range %08x-%08x is not inside a memory BAR of the open adapter; it is not "
        "mapped",
        phys, static_cast<uint32_t>(phys + size - 1));
    for (uint16_t bus_devfn : claims_.held()) {
        PciFunction* f = bus_.find(bus_devfn);
        if (f == nullptr) continue;
        for (int bar = 0; bar < kBarCount; ++bar) {
            const Resource& r = f->sysfs.resources[static_cast<size_t>(bar)];
            // Compares only the low 32 bits, to recognise a caller that lost the upper half: phys
            // 0xF0000000 matches a BAR starting at 0x4F0000000.
            if (!r.is_mem() || r.start < k4G || (r.start & 0xFFFFFFFFu) > phys ||
                (r.end & 0xFFFFFFFFu) < phys)
                continue;
            text += format(
                " (BAR %d of %s lies above 4 GiB at %llx, which a 32-bit address cannot "
                "name)",
                bar, f->sysfs.name.c_str(), static_cast<unsigned long long>(r.start));
        }
    }
    diag_.once(format("outside:%08x", phys), text);
}

bool BarMapper::map_file(void* region, const SysfsDevice& device, int bar, uint64_t offset,
                         uint32_t size, Access access) {
    auto path = device.resource_file(bar);
    const bool writable = access == Access::read_write;
    int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        diag_.once("open:" + path.string(),
                   format("cannot open %s: %s", path.c_str(), std::strerror(error)) +
                       permission_hint(bus_.sysfs_root(), error));
        return false;
    }
    // MAP_FIXED replaces the reservation in place, so the address handed out by alloc_pages stays
    // valid and now shows the BAR.
    void* p = mmap(region, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
    // Saved before close, which may overwrite errno. Closing the descriptor does not end the
    // mapping.
    int error = errno;
    close(fd);
    if (p != MAP_FAILED) return true;
    // Keeps the range taken, so that no later mmap is given addresses which regions_ still lists
    // and would unmap.
    reserve(region, size);
    diag_.once("mmap:" + path.string(),
               format("cannot map %s: %s", path.c_str(), std::strerror(error)) +
                   permission_hint(bus_.sysfs_root(), error));
    return false;
}

// A failed MAP_FIXED may already have dropped the old reservation.
void BarMapper::reserve(void* region, uint32_t size) {
    mmap(region, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

}  // namespace linux_host
