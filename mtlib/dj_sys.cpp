// dj_sys: the mapping table and its three operations (see dj_sys.h).
#include "mtlib/dj_sys.h"

#include "mtlib/platform.h"

namespace mtlib {

dj_handle handles[kMaxHandles]{};
int nextHandle = 0;

namespace {

constexpr uint32_t kPageSize = 4096;

bool page_aligned(uint32_t value) {
    return value % kPageSize == 0;
}

// The live entry whose region starts at `addr`, or null. Callers release the
// address that dj_memory_map returned; when two regions adjoin, that address
// is also the included end of the lower entry, which findHandle would pick.
dj_handle* entry_starting_at(const void* addr) {
    if (addr == nullptr) return nullptr;
    for (int i = 0; i < nextHandle; ++i)
        if (handles[i].virt_addr == addr && handles[i].size != 0) return &handles[i];
    return nullptr;
}

}  // namespace

void* dj_memory_map(uint32_t phys, uint32_t size, const char* description, const dj_bar* bar) {
    if (nextHandle + 1 > kMaxHandles) return nullptr;
    if (!page_aligned(phys) || !page_aligned(size) || size == 0) return nullptr;
    auto& host = platform::current();
    void* region = host.alloc_pages(size);
    if (region == nullptr) return nullptr;
    bool mapped = bar != nullptr
                      ? host.map_device_bar(region, bar->bus_devfn, bar->index, phys, size)
                      : host.map_physical(region, phys, size);
    if (!mapped) {
        host.free_pages(region, size);
        return nullptr;
    }
    handles[nextHandle] = dj_handle{region, phys, size, description};
    ++nextHandle;
    return region;
}

dj_handle* findHandle(const void* addr) {
    if (addr == nullptr) return nullptr;
    const auto where = reinterpret_cast<uintptr_t>(addr);
    for (int i = 0; i < nextHandle; ++i) {
        const auto start = reinterpret_cast<uintptr_t>(handles[i].virt_addr);
        if (start <= where && where <= start + handles[i].size) return &handles[i];
    }
    return nullptr;
}

void dj_free(void* addr) {
    dj_handle* entry = entry_starting_at(addr);
    if (entry == nullptr) entry = findHandle(addr);
    if (entry == nullptr) return;
    platform::current().unmap_physical(entry->virt_addr, entry->size);
    entry->virt_addr = nullptr;
    entry->size = 0;
}

void dj_reset_state() {
    for (auto& entry : handles) entry = dj_handle{};
    nextHandle = 0;
}

}  // namespace mtlib
