// A small scripted platform for the library tests that the simulated machine
// cannot drive: BIOS failures in the middle of a search, odd BIOS answers,
// failing allocations and mappings, a memory-mapped PCI Express configuration
// space and capability chains of any shape. Every access is logged in the
// trace's spirit ("cfg.r16 0100 10 fe00", "reg.w8 0004 01", "map e0100000 1000").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mtlib/platform.h"

namespace mtlib_test {

struct FakeFunction {
    uint16_t bus_devfn = 0x0100;
    uint16_t vendor_id = 0x1F5A;
    uint16_t device_id = 0x7A20;
    std::array<uint8_t, 256> cfg{};      // configuration space (IDs filled by make_function)
    uint32_t mem_base = 0;               // physical address of the register file
    std::array<uint8_t, 0x4000> regs{};  // register file; offset 4 is the reset register
    bool reset_stuck = false;
    std::set<uint16_t> failing_cfg;  // BIOS configuration accesses at these offsets fail
    int reset_countdown = 0;         // reads left until the reset register reads 10b

    void set_cfg32(uint16_t offset, uint32_t value);
    uint32_t cfg32(uint16_t offset) const;
};

// A function with its IDs and a 32-bit memory BAR at 10h pointing at mem_base.
FakeFunction make_function(uint16_t bus_devfn, uint16_t vendor_id, uint16_t device_id,
                           uint32_t mem_base = 0xFE000000);

class FakePlatform : public platform::Platform {
public:
    FakePlatform();
    ~FakePlatform() override;

    // --- Script -----------------------------------------------------------
    platform::BiosStatus present_status = platform::kBiosOk;
    uint32_t present_edx = 0x20494350;  // " ICP": 'P' in DL, 'C' in DH
    std::optional<int> fail_find_call;  // this find call (0-based) fails with AH 81h
    std::vector<FakeFunction> functions;
    uint32_t ecam_base = 0;  // non-zero: PCI Express configuration space lives here
    bool fail_alloc = false;
    std::optional<int> fail_map_call;  // this map_physical call (0-based) fails

    // --- Observations -----------------------------------------------------
    std::vector<std::string> log;
    int find_calls = 0;
    int map_calls = 0;
    int freed_regions = 0;
    int unmapped_regions = 0;
    bool saw(const std::string& prefix) const;  // a log line starts with prefix
    std::vector<std::string> lines(const std::string& prefix) const;

    // --- Platform ---------------------------------------------------------
    platform::BiosStatus pci_bios_present(uint32_t& edx) override;
    platform::BiosStatus pci_find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                                         uint16_t& bus_devfn) override;
    platform::BiosStatus pci_read_config_byte(uint16_t bus_devfn, uint16_t offset,
                                              uint8_t& value) override;
    platform::BiosStatus pci_read_config_word(uint16_t bus_devfn, uint16_t offset,
                                              uint16_t& value) override;
    platform::BiosStatus pci_write_config_byte(uint16_t bus_devfn, uint16_t offset,
                                               uint8_t value) override;
    platform::BiosStatus pci_write_config_word(uint16_t bus_devfn, uint16_t offset,
                                               uint16_t value) override;
    uint32_t bios_ticks() override { return 0; }
    long process_clock() override { return 0; }
    void* alloc_pages(uint32_t size) override;
    void free_pages(void* region, uint32_t size) override;
    bool map_physical(void* region, uint32_t phys, uint32_t size) override;
    void unmap_physical(void* region, uint32_t size) override;
    uint8_t read8(const void* addr) override { return static_cast<uint8_t>(read(addr, 1)); }
    uint16_t read16(const void* addr) override { return static_cast<uint16_t>(read(addr, 2)); }
    uint32_t read32(const void* addr) override { return read(addr, 4); }
    void write8(void* addr, uint8_t value) override { write(addr, 1, value); }
    void write16(void* addr, uint16_t value) override { write(addr, 2, value); }
    void write32(void* addr, uint32_t value) override { write(addr, 4, value); }
    uint8_t in8(uint16_t port) override;
    uint16_t in16(uint16_t port) override;
    uint32_t in32(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;
    void out16(uint16_t port, uint16_t value) override;
    void out32(uint16_t port, uint32_t value) override;
    uint8_t int2f_1600_al() override { return 0; }
    uint8_t int2f_4680_al() override { return 0x80; }
    uint16_t int21_3306_bx() override { return 7; }

private:
    struct Mapping {
        uint8_t* region;
        uint32_t phys;
        uint32_t size;
    };
    // Where a physical address lands: a byte array and the name of the kind.
    struct Target {
        uint8_t* bytes = nullptr;
        const char* kind = "mem";
        uint32_t offset = 0;
        FakeFunction* function = nullptr;
    };

    FakeFunction* function_at(uint16_t bus_devfn);
    Target resolve(const void* addr);
    uint32_t read(const void* addr, int width);
    void write(void* addr, int width, uint32_t value);
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

    uint8_t* arena_;
    uint32_t arena_used_ = 0;
    std::vector<Mapping> mappings_;
};

}  // namespace mtlib_test
