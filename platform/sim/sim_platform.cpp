// MachinePlatform: the platform interface on top of a simulated Machine. It
// routes each call to the adapter that decodes it and writes its trace line.
//
// Timing: every configuration, memory, port and clock call (BIOS tick,
// process clock, monotonic clock, which reads simulated time) costs access_ns
// of simulated time, a sleep the request and its lateness (SleepModel); the BIOS
// presence check, find-device, the host questions and the memory services
// are free. Clock readings and sleeps are not traced; map_physical writes a
// "map" line when it succeeds.
//
// PCI BIOS: configuration accesses of a function that does not exist read all
// ones and ignore writes (as on a real bus); offsets past 255 and misaligned
// word offsets fail with AH 87h; every access of a cfg_fails function fails
// with AH 86h. Find-device fails with AH 86h. Without a PCI BIOS the presence
// check fails with AH 81h and EDX 0.
//
// Memory: a mapped region shows the register file of the adapter whose memory
// BAR points at it while its memory decoding is on, checked at every access;
// otherwise reads return all ones and writes are dropped (traced as "mem").
// An access outside every mapped region is a programming error: a diagnostic
// on stderr, then abort.
//
// Ports: the window of the adapter whose I/O BAR holds the port, while its I/O
// decoding is on. Port offset 0 is the window select register; offsets 1..127
// show register-file offsets 1..127, offsets 128..255 the 128-byte window
// selected (register-file offset window * 128 + port offset - 128, modulo
// 16 KiB). The port line is traced, then the register-file line it became.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/machine_desc.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/memory_map.h"
#include "platform/sim/sim.h"

namespace sim {
namespace {

// What a read of `width` bytes returns where nothing answers.
inline uint32_t all_ones(int width) {
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

class MachinePlatform final : public SimPlatform {
public:
    MachinePlatform(const MachineDesc& desc, const std::string& trace_path);

    uint64_t now_ns() const override { return machine_.clock().now(); }
    uint64_t asleep_ns() const override { return machine_.asleep_ns(); }
    uint64_t sleeps() const override { return machine_.sleeps(); }
    uint64_t register_reads() const override { return register_reads_; }
    uint64_t loader_started_ns() const override { return machine_.loader_started_ns(); }

    platform::BiosStatus pci_bios_present(uint32_t& edx) override;
    platform::BiosStatus pci_find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                                         uint16_t& bus_devfn) override;
    platform::BiosStatus pci_read_config_byte(uint16_t bdf, uint16_t off, uint8_t& v) override;
    platform::BiosStatus pci_read_config_word(uint16_t bdf, uint16_t off, uint16_t& v) override;
    platform::BiosStatus pci_write_config_byte(uint16_t bdf, uint16_t off, uint8_t v) override;
    platform::BiosStatus pci_write_config_word(uint16_t bdf, uint16_t off, uint16_t v) override;

    uint32_t bios_ticks() override;
    long process_clock() override;
    void sleep_us(uint32_t us) override { machine_.sleep_us(us); }
    uint64_t monotonic_ns() override;

    void* alloc_pages(uint32_t size) override { return memory_.alloc(size); }
    void free_pages(void* region, uint32_t size) override { memory_.free(region, size); }
    bool map_physical(void* region, uint32_t phys, uint32_t size) override;
    void unmap_physical(void* region, uint32_t size) override { memory_.unmap(region, size); }
    // Defined beside mem_read and mem_write, which they inline with a fixed width.
    uint8_t read8(const void* addr) override;
    uint16_t read16(const void* addr) override;
    uint32_t read32(const void* addr) override;
    void write8(void* addr, uint8_t v) override;
    void write16(void* addr, uint16_t v) override;
    void write32(void* addr, uint32_t v) override;

    uint8_t in8(uint16_t port) override { return static_cast<uint8_t>(port_read(port, 1)); }
    uint16_t in16(uint16_t port) override { return static_cast<uint16_t>(port_read(port, 2)); }
    uint32_t in32(uint16_t port) override { return port_read(port, 4); }
    void out8(uint16_t port, uint8_t v) override { port_write(port, 1, v); }
    void out16(uint16_t port, uint16_t v) override { port_write(port, 2, v); }
    void out32(uint16_t port, uint32_t v) override { port_write(port, 4, v); }

    bool claim_device(uint16_t bus_devfn, std::string& why) override;
    void release_device(uint16_t bus_devfn) override;

    uint8_t int2f_1600_al() override { return machine_.host().int2f_1600_al; }
    uint8_t int2f_4680_al() override { return machine_.host().int2f_4680_al; }
    uint16_t int21_3306_bx() override { return machine_.host().dos_true_version; }

private:
    platform::BiosStatus cfg_read(uint16_t bdf, uint16_t off, int width, uint32_t& value);
    platform::BiosStatus cfg_write(uint16_t bdf, uint16_t off, int width, uint32_t value);
    template <int width>
    uint32_t mem_read(const void* addr);
    template <int width>
    void mem_write(void* addr, uint32_t value);
    uint32_t port_read(uint16_t port, int width);
    void port_write(uint16_t port, int width, uint32_t value);
    [[noreturn]] void unmapped(const void* addr, int width);
    // One memory access: time moves on, and the adapter whose register file
    // decodes the physical address of `addr` is found (null: none does).
    template <int width>
    Adapter* route(const void* addr, uint32_t& phys, uint32_t& off);

    Machine machine_;
    MemoryMap memory_;
    uint64_t register_reads_ = 0;  // memory and port reads so far
};

using platform::BiosStatus;

constexpr uint32_t kPciSignature = 0x20494350;  // "PCI " in EDX, "PC" in DL/DH
constexpr BiosStatus kNoBios{true, 0x81};
constexpr BiosStatus kBadRegister{true, 0x87};

constexpr uint32_t kWindowSelect = Controller::kWindowSelect;

uint32_t masked(uint32_t value, int width) {
    return value & all_ones(width);
}

}  // namespace

std::unique_ptr<SimPlatform> load_machine(const std::string& path, const std::string& trace_path) {
    return std::make_unique<MachinePlatform>(MachineFile::load(path), trace_path);
}

MachinePlatform::MachinePlatform(const MachineDesc& desc, const std::string& trace_path)
    : machine_(desc, trace_path) {}

// --- PCI BIOS and clock -----------------------------------------------------

BiosStatus MachinePlatform::pci_bios_present(uint32_t& edx) {
    if (!machine_.host().pci_bios) {
        edx = 0;
        return kNoBios;
    }
    edx = kPciSignature;
    return platform::kBiosOk;
}

BiosStatus MachinePlatform::pci_find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                                            uint16_t& bus_devfn) {
    Adapter* a = machine_.find(vendor_id, device_id, index);
    if (!a) return platform::kBiosFail;
    bus_devfn = a->bus_devfn();
    return platform::kBiosOk;
}

BiosStatus MachinePlatform::cfg_read(uint16_t bdf, uint16_t off, int width, uint32_t& value) {
    machine_.access();
    Adapter* a = machine_.function(bdf);
    BiosStatus st = platform::kBiosOk;
    if (off + width > 256 || off % width != 0)
        st = kBadRegister;
    else if (a && a->cfg_fails())
        st = platform::kBiosFail;
    else
        value = a ? a->pci().read(off, width) : all_ones(width);
    if (Trace* t = machine_.trace()) t->cfg(Dir::Read, width, bdf, off, value, !st.ok());
    return st;
}

BiosStatus MachinePlatform::cfg_write(uint16_t bdf, uint16_t off, int width, uint32_t value) {
    machine_.access();
    Adapter* a = machine_.function(bdf);
    BiosStatus st = platform::kBiosOk;
    Effect e;
    if (off + width > 256 || off % width != 0)
        st = kBadRegister;
    else if (a && a->cfg_fails())
        st = platform::kBiosFail;
    else if (a)
        e = a->pci().write(off, width, value, Origin::Software);
    if (Trace* t = machine_.trace()) t->cfg(Dir::Write, width, bdf, off, value, !st.ok(), e);
    machine_.wrote();
    return st;
}

BiosStatus MachinePlatform::pci_read_config_byte(uint16_t bdf, uint16_t off, uint8_t& v) {
    uint32_t value = 0;
    BiosStatus st = cfg_read(bdf, off, 1, value);
    if (st.ok()) v = static_cast<uint8_t>(value);
    return st;
}

BiosStatus MachinePlatform::pci_read_config_word(uint16_t bdf, uint16_t off, uint16_t& v) {
    uint32_t value = 0;
    BiosStatus st = cfg_read(bdf, off, 2, value);
    if (st.ok()) v = static_cast<uint16_t>(value);
    return st;
}

BiosStatus MachinePlatform::pci_write_config_byte(uint16_t bdf, uint16_t off, uint8_t v) {
    return cfg_write(bdf, off, 1, v);
}

BiosStatus MachinePlatform::pci_write_config_word(uint16_t bdf, uint16_t off, uint16_t v) {
    return cfg_write(bdf, off, 2, v);
}

uint32_t MachinePlatform::bios_ticks() {
    machine_.access();
    return machine_.bios_ticks();
}

long MachinePlatform::process_clock() {
    machine_.access();
    return machine_.process_clock();
}

uint64_t MachinePlatform::monotonic_ns() {
    machine_.access();
    return machine_.clock().now();
}

// --- Memory and ports ------------------------------------------------------

bool MachinePlatform::map_physical(void* region, uint32_t phys, uint32_t size) {
    if (!memory_.map(region, phys, size)) return false;
    if (Trace* t = machine_.trace()) t->map(phys, size);
    return true;
}

void MachinePlatform::unmapped(const void* addr, int width) {
    platform::end_console_line();
    std::fprintf(stderr,
                 "talvovpd: simulated machine: %d-byte access at %p is outside every mapped "
                 "region\n",
                 width, addr);
    if (Trace* t = machine_.trace()) t->flush();
    std::abort();
}

template <int width>
inline Adapter* MachinePlatform::route(const void* addr, uint32_t& phys, uint32_t& off) {
    machine_.access();
    Region* r = memory_.lookup(addr, width);
    if (!r) unmapped(addr, width);
    phys = r->phys + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr) - r->base);
    return machine_.memory_target(phys, off, r->hint);
}

template <int width>
uint32_t MachinePlatform::mem_read(const void* addr) {
    ++register_reads_;
    uint32_t phys, off;
    Adapter* a = route<width>(addr, phys, off);
    Trace* t = machine_.trace();
    if (!a) {
        if (t) t->mem(Dir::Read, width, phys, all_ones(width));
        return all_ones(width);
    }
    uint32_t v = a->controller().read(off, width);
    if (t) t->reg(Dir::Read, width, off, v);
    return v;
}

template <int width>
void MachinePlatform::mem_write(void* addr, uint32_t value) {
    uint32_t phys, off;
    Adapter* a = route<width>(addr, phys, off);
    Trace* t = machine_.trace();
    value = masked(value, width);
    if (!a) {
        if (t) t->mem(Dir::Write, width, phys, value);
    } else {
        Effect e = a->controller().write(off, width, value, Origin::Software);
        if (t) t->reg(Dir::Write, width, off, value, e);
    }
    machine_.wrote();
}

uint8_t MachinePlatform::read8(const void* addr) {
    return static_cast<uint8_t>(mem_read<1>(addr));
}
uint16_t MachinePlatform::read16(const void* addr) {
    return static_cast<uint16_t>(mem_read<2>(addr));
}
uint32_t MachinePlatform::read32(const void* addr) {
    return mem_read<4>(addr);
}
void MachinePlatform::write8(void* addr, uint8_t v) {
    mem_write<1>(addr, v);
}
void MachinePlatform::write16(void* addr, uint16_t v) {
    mem_write<2>(addr, v);
}
void MachinePlatform::write32(void* addr, uint32_t v) {
    mem_write<4>(addr, v);
}

uint32_t MachinePlatform::port_read(uint16_t port, int width) {
    ++register_reads_;
    machine_.access();
    uint32_t poff;
    Adapter* a = machine_.io_target(port, poff);
    Trace* t = machine_.trace();
    if (!a || poff == kWindowSelect) {
        uint32_t v = a ? a->controller().io_window() : all_ones(width);
        if (t) t->port(Dir::Read, width, port, v);
        return v;
    }
    Controller& c = a->controller();
    uint32_t reg = c.port_register(poff);
    uint32_t v = c.read(reg, width);
    if (t) {
        t->port(Dir::Read, width, port, v);
        t->reg(Dir::Read, width, reg, v);
    }
    return v;
}

void MachinePlatform::port_write(uint16_t port, int width, uint32_t value) {
    machine_.access();
    uint32_t poff;
    Adapter* a = machine_.io_target(port, poff);
    Trace* t = machine_.trace();
    value = masked(value, width);
    if (t) t->port(Dir::Write, width, port, value);
    if (a && poff == kWindowSelect) {
        a->controller().set_io_window(static_cast<uint8_t>(value));
    } else if (a) {
        Controller& c = a->controller();
        uint32_t reg = c.port_register(poff);
        Effect e = c.write(reg, width, value, Origin::Software);
        if (t) t->reg(Dir::Write, width, reg, value, e);
    }
    machine_.wrote();
}

// --- Exclusive use: the run that opens an adapter locks its EEPROM image ---

bool MachinePlatform::claim_device(uint16_t bus_devfn, std::string& why) {
    Adapter* adapter = machine_.function(bus_devfn);
    if (adapter == nullptr || adapter->eeprom().lock()) return true;
    char where[16];
    std::snprintf(where, sizeof where, "%02x:%02x.%x", bus_devfn >> 8, (bus_devfn >> 3) & 0x1F,
                  bus_devfn & 7);
    why = std::string("adapter ") + where + " is in use by another run (its EEPROM image '" +
          adapter->eeprom().path() + "' is locked)";
    return false;
}

void MachinePlatform::release_device(uint16_t bus_devfn) {
    if (Adapter* adapter = machine_.function(bus_devfn)) adapter->eeprom().unlock();
}

}  // namespace sim
