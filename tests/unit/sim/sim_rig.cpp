/*
 * Writes the machine description and any EEPROM images to the rig's own folder, loads a simulated
 * platform from them and forwards accesses to it. Register and VPD helpers go through the pointer
 * stored by the first map() call, so map() has to run before them; the configuration helpers use
 * PCI BIOS calls and need no mapping. Those helpers report a failed call as a test failure, so
 * tests that expect an error call the platform directly.
 */
#include "tests/unit/sim/sim_rig.h"

#include <gtest/gtest.h>

#include <sstream>

namespace simtest {

// trace_path_ is built from dir_, which works because dir_ is declared first in the class.
// images[0] becomes board 1.
SimRig::SimRig(const std::vector<AdapterSpec>& adapters, const HostSpec& host,
               const std::vector<std::vector<uint8_t>>& images)
    : trace_path_(dir_ / "trace.txt") {
    for (size_t i = 0; i < images.size(); ++i)
        testsupport::write_file(image(static_cast<int>(i + 1)), images[i]);
    auto machine = testsupport::write_machine(dir_.path(), host, adapters);
    platform_ = sim::load_machine(machine.string(), trace_path_.string());
}

std::filesystem::path SimRig::image(int n) const {
    return dir_ / ("board" + std::to_string(n) + ".eeprom");
}

uint8_t* SimRig::map(uint32_t phys, uint32_t size) {
    auto* region = static_cast<uint8_t*>(p().alloc_pages(size));
    EXPECT_NE(region, nullptr);
    EXPECT_TRUE(p().map_physical(region, phys, size));
    // Later mappings are only returned to the caller; register offsets stay relative to the first
    // one.
    if (!regs_) regs_ = region;
    return region;
}

uint8_t SimRig::r8(uint32_t off) {
    return p().read8(regs_ + off);
}
uint16_t SimRig::r16(uint32_t off) {
    return p().read16(regs_ + off);
}
uint32_t SimRig::r32(uint32_t off) {
    return p().read32(regs_ + off);
}
void SimRig::w8(uint32_t off, uint8_t v) {
    p().write8(regs_ + off, v);
}
void SimRig::w16(uint32_t off, uint16_t v) {
    p().write16(regs_ + off, v);
}
void SimRig::w32(uint32_t off, uint32_t v) {
    p().write32(regs_ + off, v);
}

uint16_t SimRig::cfg16(uint16_t off, uint16_t bdf) {
    uint16_t v = 0;
    EXPECT_TRUE(p().pci_read_config_word(bdf, off, v).ok());
    return v;
}

uint32_t SimRig::cfg32(uint16_t off, uint16_t bdf) {
    // Joins two word reads: 0x1F5A at offset 0 and 0x7A20 at offset 2 give 0x7A201F5A.
    return cfg16(off, bdf) | uint32_t{cfg16(static_cast<uint16_t>(off + 2), bdf)} << 16;
}

void SimRig::set_cfg16(uint16_t off, uint16_t v, uint16_t bdf) {
    EXPECT_TRUE(p().pci_write_config_word(bdf, off, v).ok());
}

void SimRig::set_cfg32(uint16_t off, uint32_t v, uint16_t bdf) {
    set_cfg16(off, static_cast<uint16_t>(v), bdf);
    set_cfg16(static_cast<uint16_t>(off + 2), static_cast<uint16_t>(v >> 16), bdf);
}

void SimRig::prepare_writes(std::optional<int> size_code) {
    w8(0x158, 2);
    uint32_t reg2 = r32(kMirror + 0x44) & 0x00FFFFFF;
    // The mask 0x1C000 covers bits 14..16, so code 3 becomes 0xC000. The code is not masked and
    // has to be within 0..7.
    if (size_code) reg2 = (reg2 & ~0x1C000u) | static_cast<uint32_t>(*size_code) << 14;
    w32(kMirror + 0x44, reg2);
}

std::optional<uint32_t> SimRig::vpd_read(uint16_t offset, int polls) {
    // Bit 15 is the completion flag: written clear it starts a read, and it turns set once the
    // data register is valid.
    w16(kMirror + 0x52, offset & 0x7FFF);
    for (int i = 0; i < polls; ++i)
        if (r16(kMirror + 0x52) & 0x8000) return r32(kMirror + 0x54);
    return std::nullopt;
}

bool SimRig::vpd_write(uint16_t offset, uint32_t value, int polls) {
    // The data goes in first, because writing the offset with bit 15 set starts the transfer. Here
    // the flag turns clear when done.
    w32(kMirror + 0x54, value);
    w16(kMirror + 0x52, static_cast<uint16_t>(offset | 0x8000));
    for (int i = 0; i < polls; ++i)
        if (!(r16(kMirror + 0x52) & 0x8000)) return true;
    return false;
}

std::vector<std::string> SimRig::trace() const {
    std::istringstream in(testsupport::read_text(trace_path_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> SimRig::trace(const std::string& kind) const {
    std::vector<std::string> out;
    for (const std::string& line : trace())
        if (line.compare(0, kind.size() + 1, kind + " ") == 0) out.push_back(line);
    return out;
}

std::vector<uint8_t> image_with_conf(const std::vector<std::pair<uint16_t, uint32_t>>& records,
                                     size_t size, size_t at) {
    std::vector<uint8_t> img(size, 0xFF);
    const uint8_t header[8] = {0x55, 0x0F, 0x3C, 0x01, 'C', 'O', 'N', 'F'};
    std::copy(header, header + 8, img.begin() + static_cast<long>(at));
    size_t pos = at + 8;
    for (auto [reg, value] : records) {
        // Both fields are little-endian: register 0x158 with value 2 becomes 55 00 58 01 02 00 00
        // 00. Nothing checks bounds, so at + 8 + 8 * records has to fit in size; the defaults
        // leave room for 95 records.
        uint8_t rec[8] = {0x55,
                          0x00,
                          static_cast<uint8_t>(reg),
                          static_cast<uint8_t>(reg >> 8),
                          static_cast<uint8_t>(value),
                          static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 24)};
        std::copy(rec, rec + 8, img.begin() + static_cast<long>(pos));
        pos += 8;
    }
    return img;
}

}  // namespace simtest
