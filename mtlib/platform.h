// The platform layer: the services that the hardware access library and the
// tool were written against (PCI BIOS, DPMI mapping, port I/O, BIOS ticks and
// the DOS host questions), offered in the terms in which the program uses them.
//
// Exactly one backend is installed at start-up (platform::install). The
// library and the tool reach it through platform::current(); the backends
// implement this interface and know nothing of the layers above.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Outcome of a PCI BIOS call (INT 1Ah): carry flag and AH. A call succeeded
// when carry is clear and AH is 0.
struct BiosStatus {
    bool carry = false;
    uint8_t ah = 0;
    bool ok() const { return !carry && ah == 0; }
};

inline constexpr BiosStatus kBiosOk{false, 0};
inline constexpr BiosStatus kBiosFail{true, 0x86};  // DEVICE_NOT_FOUND style

class Platform {
public:
    virtual ~Platform() = default;

    // --- PCI BIOS --------------------------------------------------------
    // B101h, PCI BIOS present. On return EDX holds the signature ("PC" in
    // DL/DH, i.e. 0x4350 in the low 16 bits) when a BIOS is present.
    virtual BiosStatus pci_bios_present(uint32_t& edx) = 0;
    // B102h, find PCI device: the index-th function with these IDs, in
    // ascending bus, device, function order. bus_devfn = bus<<8 | dev<<3 | fn.
    virtual BiosStatus pci_find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                                       uint16_t& bus_devfn) = 0;
    // Verbose mode (the tool's -v), set before the first search: a backend
    // may then name on standard error the functions with the searched IDs
    // that the tool will not be able to use, and why.
    virtual void set_verbose(bool verbose) { (void)verbose; }
    // B108h/B109h/B10Bh/B10Ch: configuration byte and word access. The offset
    // is passed as the program passes it (DI); what an offset above 255 does
    // is the backend's affair (it must fail or stay inside the function).
    virtual BiosStatus pci_read_config_byte(uint16_t bus_devfn, uint16_t offset,
                                            uint8_t& value) = 0;
    virtual BiosStatus pci_read_config_word(uint16_t bus_devfn, uint16_t offset,
                                            uint16_t& value) = 0;
    virtual BiosStatus pci_write_config_byte(uint16_t bus_devfn, uint16_t offset,
                                             uint8_t value) = 0;
    virtual BiosStatus pci_write_config_word(uint16_t bus_devfn, uint16_t offset,
                                             uint16_t value) = 0;

    // --- Time ------------------------------------------------------------
    // BIOS time-of-day tick count (INT 1Ah fn 00h, about 18.2 ticks a second).
    virtual uint32_t bios_ticks() = 0;
    // The process clock: 91 units a second, advancing by 5 per BIOS tick,
    // counted from the start of the run.
    virtual long process_clock() = 0;
    // Gives the processor away for at least `us` microseconds; a host's timer
    // may add a little lateness. 0 returns at once. Waits still poll the tick
    // count for their time-outs: a sleep only spares the processor. Backends
    // without a timer return at once.
    virtual void sleep_us(uint32_t us) { (void)us; }
    // A clock for measuring short stretches: nanoseconds from an arbitrary
    // origin, never decreasing. The tool's waits learn from it how long the
    // adapter's transfers and the host's sleeps take. Backends without such a
    // clock (or without a timer to sleep on) return 0 at every call; the
    // waits then poll as they always did.
    virtual uint64_t monotonic_ns() { return 0; }

    // --- Memory (page-aligned heap and DPMI 0508h) -----------------------
    // A region of `size` bytes starting on a 4096-byte boundary, or null.
    virtual void* alloc_pages(uint32_t size) = 0;
    // Gives back a region from alloc_pages that was never mapped.
    virtual void free_pages(void* region, uint32_t size) = 0;
    // Makes the region show the physical pages from `phys` on. Both `phys`
    // and `size` are multiples of 4096. Returns false on failure (carry set).
    virtual bool map_physical(void* region, uint32_t phys, uint32_t size) = 0;
    // Maps `size` bytes of a memory BAR of the function at bus_devfn, from
    // the BAR's start: the one whose base address register is at
    // 10h + 4 * bar. `low` is that register's address as the caller took it
    // (the low half of a 64-bit BAR). A backend that knows the function's
    // BARs maps that BAR and checks the whole address itself; the default
    // maps by address, as map_physical. For a function that is not claimed
    // the caller only reads (an identifier, without opening the adapter): a
    // backend may then map it read-only, or refuse.
    virtual bool map_device_bar(void* region, uint16_t bus_devfn, int bar, uint32_t low,
                                uint32_t size) {
        (void)bus_devfn;
        (void)bar;
        return map_physical(region, low, size);
    }
    // True when map_device_bar maps by the BAR's index and checks the whole
    // address itself: then a 64-bit BAR whose low half is 0 (at a multiple of
    // 4 GiB) is as usable as any. A backend that maps by address cannot
    // reach it and leaves it for unset.
    virtual bool maps_bar_by_index() const { return false; }
    // Undoes a mapping made by map_physical; the region is not used again.
    virtual void unmap_physical(void* region, uint32_t size) = 0;
    // Plain memory accesses at a program address inside a mapped region.
    virtual uint8_t read8(const void* addr) = 0;
    virtual uint16_t read16(const void* addr) = 0;
    virtual uint32_t read32(const void* addr) = 0;
    virtual void write8(void* addr, uint8_t value) = 0;
    virtual void write16(void* addr, uint16_t value) = 0;
    virtual void write32(void* addr, uint32_t value) = 0;

    // --- Ports -----------------------------------------------------------
    virtual uint8_t in8(uint16_t port) = 0;
    virtual uint16_t in16(uint16_t port) = 0;
    virtual uint32_t in32(uint16_t port) = 0;
    virtual void out8(uint16_t port, uint8_t value) = 0;
    virtual void out16(uint16_t port, uint16_t value) = 0;
    virtual void out32(uint16_t port, uint32_t value) = 0;

    // --- Exclusive use of an adapter ---------------------------------------
    // Claims the function at bus_devfn for this run, until release_device:
    // two runs never work on one adapter at the same time. Returns false at
    // once when another run holds it, with `why` naming the adapter and the
    // holder. Backends without such a notion accept every claim.
    virtual bool claim_device(uint16_t bus_devfn, std::string& why) {
        (void)bus_devfn;
        (void)why;
        return true;
    }
    virtual void release_device(uint16_t bus_devfn) { (void)bus_devfn; }
    // True when the host's own device tree shows a kernel driver bound to the
    // function: it is there and keeps its place in the adapter names, but the
    // tool may not touch it. Backends without drivers say false.
    virtual bool driver_holds(uint16_t bus_devfn) {
        (void)bus_devfn;
        return false;
    }
    // Puts back what the backend changed outside the process for the run
    // (on Linux the driver_override of a claimed function). Release does it
    // too; the tool's exit calls it for the exits that leave the library
    // open. Idempotent.
    virtual void restore_host_state() noexcept {}

    // --- The backend's own lines -------------------------------------------
    // A backend that explains itself on standard error hands each finished
    // line (without its line feed) to `writer` once one is set; the tool's
    // writer ends an open console line first (see end_console_line below).
    // Null: the backend writes its lines itself, after end_console_line().
    using LineWriter = void (*)(const char* line);
    virtual void set_line_writer(LineWriter writer) { (void)writer; }

    // --- Host questions (the Windows check) ------------------------------
    // AL after INT 2Fh AX=1600h; AL after INT 2Fh AX=4680h; BX after
    // INT 21h AX=3306h.
    virtual uint8_t int2f_1600_al() = 0;
    virtual uint8_t int2f_4680_al() = 0;
    virtual uint16_t int21_3306_bx() = 0;
};

namespace detail {
extern Platform* installed_backend;  // the backend install() holds, or null
[[noreturn]] void no_backend();
}  // namespace detail

// --- The console ------------------------------------------------------------
// While a step works the tool keeps its status line open on standard output
// (title and dots; the status word comes last). Whoever writes a line of its
// own on standard error without a line writer (a backend, the library's
// fatal endings) calls end_console_line() first, so that the line never
// lands inside a status line: the tool ends the open line, and the status
// word follows later on a line of its own, still in column 55.
using ConsoleHook = void (*)();
// Installs the tool's hook (nullptr: none).
void set_console_hook(ConsoleHook hook);
// Calls the hook, then flushes standard output; without a hook only flushes.
void end_console_line();

// Installs the backend for the rest of the run (replacing any earlier one).
void install(std::unique_ptr<Platform> backend);
// The installed backend. Calling it before install() is a programming error.
// Inline: every register access and every tick read of a poll loop asks.
inline Platform& current() {
    if (detail::installed_backend == nullptr) detail::no_backend();
    return *detail::installed_backend;
}

}  // namespace platform
