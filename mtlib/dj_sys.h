// dj_sys: the mapping table of physical address ranges made visible in the
// program's address space. Open maps the register file and tries PCI Express
// configuration windows through dj_memory_map; open and close release them
// through dj_free.
//
// The table has 20 entries, used in order and never handed out again once
// released: a run can make at most 20 regions in all. nextHandle only grows;
// mtlib_init and mtlib_finit do not touch the table (reset_state does, for
// tests).
//
// Behaviour chosen beyond the table's rules:
// - a mapping that fails gives its heap region back (platform free_pages), so
//   nothing leaks and the entry stays free for the next call;
// - a size of 0 is refused like a misaligned one: an entry of size 0 means
//   "released";
// - dj_free releases the region that starts at the address when there is one,
//   and only otherwise the region findHandle gives: where two regions adjoin,
//   the start of the upper one is also the (included) end of the lower one,
//   and releasing the lower one there would unmap a region still in use;
// - dj_free undoes the mapping (platform unmap_physical); the entry keeps its
//   place, its phys_addr and its description;
// - findHandle of a null address finds nothing (a released entry's range is
//   0..0 and must not answer for it).
#pragma once

#include <cstdint>

namespace mtlib {

struct dj_handle {
    void* virt_addr;          // program address of the region; null once released
    uint32_t phys_addr;       // physical address of the first byte; kept after release
    uint32_t size;            // bytes, a multiple of 4096; 0 once released
    const char* description;  // the caller's text, not copied; kept after release
};

inline constexpr int kMaxHandles = 20;

extern dj_handle handles[kMaxHandles];  // the mapping table, used in order
extern int nextHandle;                  // entries used so far

// A memory BAR of the open device that a mapping shows: the backend then maps
// that BAR of that function (platform map_device_bar), not whatever lies at
// the 32-bit address.
struct dj_bar {
    uint16_t bus_devfn;
    int index;  // the base address register at 10h + 4 * index
};

// Maps `size` bytes from physical address `phys` (both multiples of 4096),
// the start of `bar` when one is given; returns the region's program
// address, or null (no entry used).
void* dj_memory_map(uint32_t phys, uint32_t size, const char* description,
                    const dj_bar* bar = nullptr);
// Releases the region that holds `addr`; an unknown address does nothing.
void dj_free(void* addr);
// The first used entry whose region holds `addr` (both ends included), or null.
dj_handle* findHandle(const void* addr);

// Empties the table (program-start state). For tests, through reset_state().
void dj_reset_state();

}  // namespace mtlib
