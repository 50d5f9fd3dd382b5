// MemoryMap: the program's page-aligned regions and the physical ranges they
// show. Regions are real host memory, so program addresses are unique; they
// stay allocated until the machine goes (unmapping does not give them back),
// so no address is ever handed out twice in a run. The lookup from a program
// address to its region caches the last region hit: the VPD poll, the hot
// loop of every EEPROM transfer, always finds it at the first compare.
#pragma once

#include <cstdint>
#include <map>

namespace sim {

class Adapter;

struct Region {
    uintptr_t base = 0;
    uint32_t alloc_size = 0;
    uint32_t map_size = 0;  // 0 while not mapped
    uint32_t phys = 0;
    Adapter* hint = nullptr;  // the adapter that decoded the last access
};

class MemoryMap {
public:
    MemoryMap() = default;
    ~MemoryMap();
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;

    void* alloc(uint32_t size);
    void free(void* region, uint32_t size);
    // The region must start at `region`, be unmapped and hold `size` bytes;
    // phys and size are non-zero multiples of 4096 inside the 4 GiB space.
    bool map(void* region, uint32_t phys, uint32_t size);
    void unmap(void* region, uint32_t size);

    // The mapped region that holds all `width` bytes at addr, or null.
    Region* lookup(const void* addr, int width) {
        auto a = reinterpret_cast<uintptr_t>(addr);
        if (last_ && holds(*last_, a, width)) return last_;
        return search(a, width);
    }

    static bool holds(const Region& r, uintptr_t addr, int width) {
        uintptr_t d = addr - r.base;  // huge when addr is below the region
        return d < r.map_size && r.map_size - d >= static_cast<uintptr_t>(width);
    }

private:
    Region* search(uintptr_t addr, int width);
    Region* at(void* region);

    std::map<uintptr_t, Region> regions_;
    Region* last_ = nullptr;
};

}  // namespace sim
