// MachinePlatform: the platform interface on top of a simulated Machine. It
// routes each call to the adapter that decodes it and writes its trace line.
//
// Timing: every configuration, memory, port and clock call costs access_ns of
// simulated time; the BIOS presence check, find-device, the host questions and
// the memory services are free and not traced (map_physical writes a "map"
// line when it succeeds).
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
#pragma once

#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/machine_desc.h"
#include "platform/sim/memory_map.h"
#include "platform/sim/sim.h"

namespace sim {

// What a read of `width` bytes returns where nothing answers.
inline uint32_t all_ones(int width) {
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

class MachinePlatform final : public SimPlatform {
public:
    MachinePlatform(const MachineDesc& desc, const std::string& trace_path);

    uint64_t now_ns() const override { return machine_.clock().now(); }

    platform::BiosStatus pci_bios_present(uint32_t& edx) override;
    platform::BiosStatus pci_find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                                         uint16_t& bus_devfn) override;
    platform::BiosStatus pci_read_config_byte(uint16_t bdf, uint16_t off, uint8_t& v) override;
    platform::BiosStatus pci_read_config_word(uint16_t bdf, uint16_t off, uint16_t& v) override;
    platform::BiosStatus pci_write_config_byte(uint16_t bdf, uint16_t off, uint8_t v) override;
    platform::BiosStatus pci_write_config_word(uint16_t bdf, uint16_t off, uint16_t v) override;

    uint32_t bios_ticks() override;
    long process_clock() override;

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
};

}  // namespace sim
