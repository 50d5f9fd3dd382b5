/*
 * Hands out zeroed, page-aligned host memory as regions keyed by their base address, and ties each
 * to one physical range at a time. A region comes from alloc, gets its range from map, and is then
 * found by lookup, which calls search when the cached region in last_ does not match. Both unmap
 * and free clear last_ when it points at their region, so the cache never outlives the mapping.
 */
#include "platform/sim/memory_map.h"

#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

constexpr uint32_t kPage = 4096;

}  // namespace

MemoryMap::~MemoryMap() {
    for (auto& [base, r] : regions_) std::free(reinterpret_cast<void*>(base));
}

void* MemoryMap::alloc(uint32_t size) {
    if (size == 0 || size > UINT32_MAX - kPage) return nullptr;
    uint32_t rounded = (size + kPage - 1) / kPage * kPage;
    void* p = std::aligned_alloc(kPage, rounded);
    if (!p) return nullptr;
    std::memset(p, 0, rounded);
    Region r;
    r.base = reinterpret_cast<uintptr_t>(p);
    r.alloc_size = rounded;
    regions_[r.base] = r;
    return p;
}

Region* MemoryMap::at(void* region) {
    auto it = regions_.find(reinterpret_cast<uintptr_t>(region));
    return it == regions_.end() ? nullptr : &it->second;
}

void MemoryMap::free(void* region, uint32_t) {
    auto it = regions_.find(reinterpret_cast<uintptr_t>(region));
    if (it == regions_.end()) return;
    if (last_ == &it->second) last_ = nullptr;
    regions_.erase(it);
    std::free(region);
}

bool MemoryMap::map(void* region, uint32_t phys, uint32_t size) {
    Region* r = at(region);
    if (!r || r->map_size != 0 || size == 0 || size > r->alloc_size) return false;
    if (phys % kPage != 0 || size % kPage != 0 || uint64_t{phys} + size > (uint64_t{1} << 32))
        return false;
    r->phys = phys;
    r->map_size = size;
    r->hint = nullptr;
    return true;
}

void MemoryMap::unmap(void* region, uint32_t) {
    Region* r = at(region);
    if (!r) return;
    r->map_size = 0;
    if (last_ == r) last_ = nullptr;
}

Region* MemoryMap::search(uintptr_t addr, int width) {
    // upper_bound gives the first region that starts above addr, so the one before it is the only
    // one that can hold the address.
    auto it = regions_.upper_bound(addr);
    if (it == regions_.begin()) return nullptr;
    Region& r = std::prev(it)->second;
    if (!holds(r, addr, width)) return nullptr;
    return last_ = &r;
}

}  // namespace sim
