// chips: the controller kinds of the Talvo family, one row each, and the
// PCI IDs of the adapters the programs look for.
//
// A row gives a range of chip identifiers (register-file byte regs::kChipId), the
// chip's name (interface names are "<name>#<n>"), the register-file offset of
// its configuration-space mirror (the tool's PciBase), where it reports its
// ports, and the PCI IDs of the reference boards built on it. The rows cover
// every chip identifier 0x00..0xFF once, in ascending order; the identifiers
// no chip has are rows named "Unknown", which keep the mirror and port rules
// the family has always given them. Boards of other makers, built on any of
// these chips, follow in kBoardIds: their chip is told by the identifier
// read at run time.
//
// Adding a chip: give it a row (splitting the "Unknown" row its identifiers
// fall in) with its reference boards' IDs, and a row in the end-to-end chip
// table (tests/e2e/address_sets_test.cpp) and in the line's
// (tests/e2e/line/program_test.cpp); the tool's preparation, the adapter
// search and naming, the line's survey and talvoimg all read this table. The
// simulated machine keeps a model of its own (platform/sim/controller.cpp),
// the oracle the tests check the table against (tests/unit/app/chips_test.cpp
// for every identifier).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mtlib/talvo_regs.h"

namespace tv::chips {

// A vendor/device ID pair.
struct PciId {
    uint16_t vendor_id;
    uint16_t device_id;
};

// Where a chip reports how many ports (MAC addresses) it has.
enum class PortRule {
    mode_register,   // regs::kPortMode: bit kPortModeSingle set means one port, clear two
    count_register,  // regs::kPortCount: kPortCountDual means two ports, any other one
};

using regs::kMirrorHigh;
using regs::kMirrorLow;

struct Chip {
    uint8_t first_id;  // chip identifiers first_id..last_id
    uint8_t last_id;
    const char* name;               // the chip name of interface names
    uint16_t mirror_base;           // register-file offset of the configuration-space mirror
    PortRule ports;                 // where the port count is read
    std::span<const PciId> boards;  // the reference boards' IDs, in scan order
};

namespace detail {
inline constexpr PciId kCorvane[] = {{0x1F5A, 0x7A00}, {0x1F5A, 0x7A01}};
inline constexpr PciId kTalvo[] = {{0x1F5A, 0x7A10}, {0x1F5A, 0x7A11}, {0x1F5A, 0x7A12}};
inline constexpr PciId kTalvo2[] = {
    {0x1F5A, 0x7A20}, {0x1F5A, 0x7A21}, {0x1F5A, 0x7A22}, {0x1F5A, 0x7A23}};
inline constexpr PciId kTalvoMXU[] = {{0x1F5A, 0x7A30}, {0x1F5A, 0x7A31}, {0x1F5A, 0x7A32},
                                      {0x1F5A, 0x7A33}, {0x1F5A, 0x7A34}, {0x1F5A, 0x7A35}};
inline constexpr PciId kTalvoMX[] = {{0x1F5A, 0x7A40}, {0x1F5A, 0x7A41}, {0x1F5A, 0x7A42},
                                     {0x1F5A, 0x7A43}, {0x1F5A, 0x7A44}, {0x1F5A, 0x7A45}};
inline constexpr PciId kTalvoLT[] = {
    {0x1F5A, 0x7A50}, {0x1F5A, 0x7A51}, {0x1F5A, 0x7A52}, {0x1F5A, 0x7A53}};
}  // namespace detail

inline constexpr const char* kUnknown = "Unknown";
using enum PortRule;

// The rows, in ascending order of chip identifiers, covering 0x00..0xFF.
inline constexpr Chip kChips[] = {
    {0x00, 0x09, kUnknown, kMirrorLow, mode_register, {}},
    {0x0A, 0x0A, "Corvane", kMirrorLow, mode_register, detail::kCorvane},
    {0x0B, 0xAF, kUnknown, kMirrorLow, mode_register, {}},
    {0xB0, 0xB2, "Talvo", kMirrorLow, mode_register, detail::kTalvo},
    {0xB3, 0xB3, "Talvo2", kMirrorHigh, count_register, detail::kTalvo2},
    {0xB4, 0xB4, "TalvoMXU", kMirrorHigh, count_register, detail::kTalvoMXU},
    {0xB5, 0xB5, kUnknown, kMirrorHigh, count_register, {}},
    {0xB6, 0xB6, "TalvoMX", kMirrorHigh, count_register, detail::kTalvoMX},
    {0xB7, 0xB7, "TalvoLT", kMirrorHigh, count_register, detail::kTalvoLT},
    {0xB8, 0xFF, kUnknown, kMirrorHigh, mode_register, {}},
};
inline constexpr size_t kChipRows = std::size(kChips);

// Boards of other makers built on a chip of the family.
inline constexpr PciId kBoardIds[] = {
    {0x1F70, 0x0101}, {0x1F70, 0x0102}, {0x1F70, 0x0103}, {0x1F70, 0x0104},
    {0x1F71, 0x2201}, {0x1F71, 0x2202}, {0x1F71, 0x2203}, {0x1F72, 0x3A01},
    {0x1F72, 0x3A02}, {0x1F72, 0x3A03}, {0x1F73, 0x0E10}, {0x1F73, 0x0E11},
};

namespace detail {
constexpr size_t count_ids() {
    size_t n = std::size(kBoardIds);
    for (const Chip& c : kChips) n += c.boards.size();
    return n;
}
constexpr bool rows_cover_every_id() {
    int next = 0;
    for (const Chip& c : kChips) {
        if (c.first_id != next || c.last_id < c.first_id) return false;
        next = c.last_id + 1;
    }
    return next == 0x100;
}
static_assert(rows_cover_every_id(), "the chip rows must cover 0x00..0xFF once, in order");
}  // namespace detail

// The supported adapters: the reference boards row by row, then kBoardIds.
inline constexpr size_t kSupportedCount = detail::count_ids();
inline constexpr std::array<PciId, kSupportedCount> kSupportedIds = [] {
    std::array<PciId, kSupportedCount> ids{};
    size_t k = 0;
    for (const Chip& c : kChips)
        for (const PciId& id : c.boards) ids[k++] = id;
    for (const PciId& id : kBoardIds) ids[k++] = id;
    return ids;
}();

// The row of a chip identifier (every identifier has one).
const Chip& find(uint8_t chip_id);

// The chip name of a chip identifier ("Unknown" for those no chip has).
const char* chip_name(uint8_t chip_id);

// The position in kChips of the first row with the chip's name: the rows of
// one name (the "Unknown" ones) share it. Interface names count per name.
size_t name_index(uint8_t chip_id);

// The row whose reference boards include this ID; null for the boards of
// other makers (their chip is told only by the identifier).
const Chip* board_chip(uint16_t vendor_id, uint16_t device_id);

// The register the port count of `chip` is read from.
constexpr uint16_t port_register(const Chip& chip) {
    return chip.ports == count_register ? regs::kPortCount : regs::kPortMode;
}

// The number of ports (1 or 2) that `value`, read from port_register(chip),
// means.
constexpr int port_count(const Chip& chip, uint8_t value) {
    if (chip.ports == count_register) return value == regs::kPortCountDual ? 2 : 1;
    return (value & regs::kPortModeSingle) ? 1 : 2;
}

// The distinct mirror bases of the family, highest first.
inline constexpr uint16_t kMirrorBases[] = {kMirrorHigh, kMirrorLow};

}  // namespace tv::chips
