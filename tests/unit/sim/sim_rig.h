// A simulated machine in a temporary folder, loaded through sim::load_machine
// and driven through the platform interface, with helpers for the register
// file (through a mapping) and the VPD registers (through the mirror).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "tests/support/machine_builder.h"

namespace simtest {

using testsupport::adapter_at;
using testsupport::AdapterSpec;
using testsupport::HostSpec;

constexpr uint32_t kMemBase = 0xFE000000;  // the builder's first register file
constexpr uint32_t kMirror = 0x1C00;       // mirror of chips above 0xB2
constexpr uint16_t kBdf = 0x0100;          // bus 1, device 0, function 0

class SimRig {
public:
    // `images` (optional) are written as board1.eeprom, board2.eeprom, ...
    // before the machine is loaded.
    explicit SimRig(const std::vector<AdapterSpec>& adapters = {AdapterSpec{}},
                    const HostSpec& host = {},
                    const std::vector<std::vector<uint8_t>>& images = {});

    sim::SimPlatform& p() { return *platform_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path image(int n = 1) const;

    // Maps `size` bytes at `phys` into a fresh region and returns it.
    uint8_t* map(uint32_t phys = kMemBase, uint32_t size = 0x4000);

    // Register-file accesses through the first mapping made by map().
    uint8_t r8(uint32_t off);
    uint16_t r16(uint32_t off);
    uint32_t r32(uint32_t off);
    void w8(uint32_t off, uint8_t v);
    void w16(uint32_t off, uint16_t v);
    void w32(uint32_t off, uint32_t v);

    uint16_t cfg16(uint16_t off, uint16_t bdf = kBdf);
    uint32_t cfg32(uint16_t off, uint16_t bdf = kBdf);
    void set_cfg16(uint16_t off, uint16_t v, uint16_t bdf = kBdf);
    void set_cfg32(uint16_t off, uint32_t v, uint16_t bdf = kBdf);

    // Opens a write window and clears OurReg2 bits 24..31, keeping the size
    // code (or setting `size_code` when given).
    void prepare_writes(std::optional<int> size_code = std::nullopt);
    // A VPD read or write through the mirror, polling the flag at most
    // `polls` times; nullopt (read) or false (write) when it never changes.
    std::optional<uint32_t> vpd_read(uint16_t offset, int polls = 100000);
    bool vpd_write(uint16_t offset, uint32_t value, int polls = 100000);

    // The trace lines so far, all or those of one kind (first field).
    std::vector<std::string> trace() const;
    std::vector<std::string> trace(const std::string& kind) const;

private:
    testsupport::TempDir dir_;
    std::filesystem::path trace_path_;
    std::unique_ptr<sim::SimPlatform> platform_;
    uint8_t* regs_ = nullptr;
};

// A 1 KiB EEPROM image with a "CONF" area at `at` holding the records
// (register offset, value), the rest 0xFF.
std::vector<uint8_t> image_with_conf(const std::vector<std::pair<uint16_t, uint32_t>>& records,
                                     size_t size = 1024, size_t at = 256);

}  // namespace simtest
