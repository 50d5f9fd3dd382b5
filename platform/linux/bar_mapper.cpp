#include "platform/linux/bar_mapper.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace linux_host {
namespace {

constexpr uint64_t k4G = 0x100000000ull;

uint64_t page_size() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

uint32_t round_up(uint32_t size) {
    uint64_t page = page_size();
    return static_cast<uint32_t>((uint64_t{size} + page - 1) / page * page);
}

}  // namespace

BarMapper::BarMapper(PciBus& bus, Diagnostics& diagnostics) : bus_(bus), diag_(diagnostics) {}

BarMapper::~BarMapper() {
    for (auto& [address, region] : regions_) munmap(address, region.size);
}

void* BarMapper::alloc_pages(uint32_t size) {
    if (size == 0) return nullptr;
    uint32_t length = round_up(size);
    if (length < size) return nullptr;  // wrapped past 4 GiB
    void* p = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    regions_[p] = Region{length, false};
    return p;
}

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

bool BarMapper::acceptable(void* region, uint32_t phys, uint32_t size) const {
    auto it = regions_.find(region);
    uint64_t page = page_size();
    return it != regions_.end() && !it->second.mapped && size != 0 && size <= it->second.size &&
           phys % 4096 == 0 && size % 4096 == 0 && phys % page == 0 && size % page == 0;
}

bool BarMapper::map_physical(void* region, uint32_t phys, uint32_t size) {
    if (!acceptable(region, phys, size)) return false;
    Target target = find_bar(phys, size);
    if (!target.device) {
        explain_outside(phys, size);
        return false;
    }
    if (auto driver = bound_driver(*target.device)) {
        diag_.once("driver:" + target.device->name,
                   driver_bound_text(*target.device, *driver, bus_.sysfs_root()));
        return false;
    }
    if (!map_file(region, target, size)) return false;
    regions_[region].mapped = true;
    return true;
}

BarMapper::Target BarMapper::find_bar(uint32_t phys, uint32_t size) {
    for (const auto& f : bus_.functions()) {
        for (int bar = 0; bar < kBarCount; ++bar) {
            const Resource& r = f.sysfs.resources[static_cast<size_t>(bar)];
            if (!r.is_mem() || !r.contains(phys, size)) continue;
            uint64_t offset = phys - r.start;
            if (offset % page_size() != 0) continue;  // BAR not page aligned
            return Target{&f.sysfs, bar, offset};
        }
    }
    return Target{};
}

void BarMapper::explain_outside(uint32_t phys, uint32_t size) {
    std::string text = format(
        "physical range %08x-%08x is not inside a memory BAR of a PCI "
        "function; it is not mapped",
        phys, static_cast<uint32_t>(phys + size - 1));
    for (const auto& f : bus_.functions()) {
        for (int bar = 0; bar < kBarCount; ++bar) {
            const Resource& r = f.sysfs.resources[static_cast<size_t>(bar)];
            if (!r.is_mem() || r.start < k4G || (r.start & 0xFFFFFFFFu) > phys ||
                (r.end & 0xFFFFFFFFu) < phys)
                continue;
            text += format(
                " (BAR %d of %s lies above 4 GiB at %llx, beyond the 32-bit "
                "addresses the tool uses)",
                bar, f.sysfs.name.c_str(), static_cast<unsigned long long>(r.start));
        }
    }
    diag_.once(format("outside:%08x", phys), text);
}

bool BarMapper::map_file(void* region, const Target& target, uint32_t size) {
    auto path = target.device->resource_file(target.bar);
    int fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        diag_.once("open:" + path.string(),
                   format("cannot open %s: %s", path.c_str(), std::strerror(errno)));
        return false;
    }
    void* p = mmap(region, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                   static_cast<off_t>(target.offset));
    int error = errno;
    close(fd);
    if (p != MAP_FAILED) return true;
    reserve(region, size);
    diag_.once("mmap:" + path.string(),
               format("cannot map %s: %s", path.c_str(), std::strerror(error)));
    return false;
}

// A failed MAP_FIXED may already have dropped the old reservation.
void BarMapper::reserve(void* region, uint32_t size) {
    mmap(region, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

}  // namespace linux_host
