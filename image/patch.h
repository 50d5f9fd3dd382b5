// The MAC patch of an image: the base address from its text, the addresses
// derived from it for the board's port count, the MAC records written with
// them, and the VPD patch (serial-number tail from the address, new RV
// checksum). Pure functions on a caller's buffer; problems that end a run of
// the tool come back as a Fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/layout.h"

namespace tv::image {

inline constexpr int kMacLength = 6;
inline constexpr int kMacCount = 3;  // one address per register set
using MacSet = uint8_t[kMacCount][kMacLength];

inline constexpr Fault kMacWrongFormat{1, "MAC address hast wrong format.\n"};
inline constexpr Fault kMacIllegalHex{4, "Illegal hex character or line too short\n"};
inline constexpr Fault kMacEndOfLine{4, "End of line expected\n"};
inline constexpr Fault kMacRangeEnd{63, "MAC address increment failed. End of address range\n"};
inline constexpr Fault kSnWrongLength{68, "SN has incorrect length in VPD"};
inline constexpr Fault kRvNotFound{67, "RV not found in VPD"};

// `digits` hex characters of `text` into digits / 2 bytes; 0 on success, -1
// on a character that is not a hex digit (the end of the text included), -2
// when anything but white space follows.
int ParseHexString(const char* text, uint8_t* bytes, int digits);
// Increments the last three bytes as one number; -1 (address unchanged) when
// they are FF FF FF.
int IncMacAddress(uint8_t* address);

// The base address from a 12-digit text that must end inside the `room`
// bytes it is kept in.
Fault parse_base_address(const char* text, size_t room, uint8_t* base);
// Fills mac[1] and mac[2] from mac[0]: copies of it on a one-port board, each
// one the previous one incremented on a board with more ports.
Fault derive_addresses(MacSet mac, int ports);
// Writes the addresses into every MAC record found in 8-byte steps below
// `length`, never touching bytes at or past `capacity`.
void patch_mac_records(uint8_t* image, int32_t length, int32_t capacity, const MacSet mac);

// How the VPD patch went. `dots` progress steps were made before the end.
enum class VpdPatchStatus {
    none,       // the image holds no VPD
    ok,         // patched, or no SN to patch
    failed,     // stopped at `fault` (a wrong SN or RV record)
    malformed,  // stopped at `fault` met while searching the VPD area
};
struct VpdPatch {
    VpdPatchStatus status = VpdPatchStatus::ok;
    Fault fault;
    int dots = 0;
};
// Serial-number tail and RV checksum from MAC address 1. An SN tail that
// would end behind the VPD area, and an RV record without a checksum byte in
// it (length byte 0, or the byte at offset 128 or later), are not written:
// the patch fails with "VPD length error" instead. An RV record whose
// reserved bytes run past the area is patched: only its checksum is written.
VpdPatch patch_vpd(uint8_t* image, const uint8_t* address);

// The whole patch of -P FILE -M ADDR and of -M alone, in the tool's order:
// the base address from the -M text `mac` (the text as the command line left
// it, at most 15 characters; a longer one is wrongly formatted), the derived
// addresses for a board with `ports` ports, every MAC record below `size`
// bytes, then the VPD patch from MAC address 1. `buffer` is the tool's image
// buffer, kImageSizeMax bytes holding an image of `size` bytes with zeros
// behind it. An address fault (`mac`) comes before anything is written.
struct BoardPatch {
    Fault mac;     // the address text or an increment failed; nothing written
    VpdPatch vpd;  // the VPD patch, when the MAC records were written
    Fault fault() const { return mac ? mac : vpd.fault; }
};
BoardPatch patch_board(uint8_t* buffer, int32_t size, std::string_view mac, int ports);

}  // namespace tv::image
