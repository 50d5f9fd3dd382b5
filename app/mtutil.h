// mtutil: console helpers, the module's own Error, the Windows check, the
// supported-adapter table, adapter naming and search, mt_delay, and the
// image layout and MAC/VPD patch routines.
#pragma once

#include <cstdint>

#include "mtlib/mtlib.h"

namespace tv::mtutil {

// --- Console (mtutil_console.cpp) -------------------------------------------
// printf to standard output when OptVerbose / OptDebug is set.
void v_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void d_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One progress dot in verbose mode.
void Progress();
// The module's Error: flushes standard output, writes "ERROR %03d: %s\n" to
// standard error and ends the run with `code` as exit status. The library
// stays open.
[[noreturn]] void Error(const char* message, int code);

// --- Host check (mtutil_wincheck.cpp) ----------------------------------------
int spl5();
int spl0();
void splx(int level);
// Non-zero when the host is Windows or another host the tool refuses.
int QlDgWinCheck();

// --- Adapters (mtutil_adapters.cpp) -------------------------------------------
struct CardIdEntry {
    uint16_t vendor_id;
    uint16_t device_id;
};
inline constexpr int card_number = 39;
// Entry 0 is filled by -y/-z; entries 1..37 are the supported adapters;
// entry 38 is the all-zero end.
extern CardIdEntry CardId[card_number];

// Chip name for a chip identifier (register-file byte 0x11B).
const char* chip_name(uint8_t chip_id);
int cmp_chip_name(const char* first, const char* second);
int mt_search_device(mtlib::mtlib_handle_t handle, const mtlib::mtlib_pci_device* list, int count,
                     const char* name, int bus, int device, int index);
// Busy wait in units of 1/910 s, resolved to BIOS timer ticks.
void mt_delay(int n);

// --- Image layout (mtutil_image.cpp) ---------------------------------------
extern const uint8_t ConfigAreaIdStr[8];  // 55 0F 3C 01 "CONF"
extern const uint8_t PigAreaIdStr[8];     // 55 0F 3C 01 "P&G "

// True when one of the first 8 bytes is neither 0x00 nor 0xFF.
bool HasVpd(const uint8_t* image);
// 0 and *offset set at the first 256-byte boundary below `length` holding the
// 8 header bytes; 1 (offset untouched) when none does.
int FindRomSection(const uint8_t* image, int32_t length, const uint8_t* header, int32_t* offset);
// Offset of the first VPD-R keyword record named `keyword` (2 chars), -1 when
// not found below offset 128. Ends the run (67) on malformed VPD.
int FindVpdKey(const uint8_t* image, const char* keyword);
// Builds the verification extract; 0 on success, -1 when not verifiable.
int SetupDataForVerification(const uint8_t* image, int32_t length, uint8_t* destination,
                             int32_t* count);
// Room a destination of SetupDataForVerification must have.
inline constexpr int kVerifyExtractMax = 2048 * 2;

// Image sizes SetupDataForVerification accepts (the EEPROM sizes).
inline constexpr int kImageSizeMin = 256;
inline constexpr int kImageSizeMax = 2048;
// The tool reads VPD tags only below this offset.
inline constexpr int kVpdAreaEnd = 128;
// "SN": data length, and where its 6-character tail starts (from the keyword).
inline constexpr int kSnDataLength = 13;
inline constexpr int kSnTailStart = 10;
inline constexpr int kSnTailLength = 6;

// Configuration records: 8 bytes, marker 0x55, control byte, 16-bit register
// address, 32-bit value (all little-endian).
inline constexpr int kRecordSize = 8;
inline constexpr uint8_t kRecordMarker = 0x55;
// Register address of the record starting at `record`.
inline uint16_t RecordAddress(const uint8_t* record) {
    return static_cast<uint16_t>(record[2] | record[3] << 8);
}

// The MAC records: register address, which derived address it holds (0 for
// MAC address 1) and which part (0: bytes 0..3; 1: bytes 4..5, then 00 00).
struct MacRecord {
    uint16_t address;
    uint8_t mac;
    uint8_t part;
};
inline constexpr MacRecord kMacRecords[] = {
    {0x0100, 0, 0}, {0x0104, 0, 1}, {0x0108, 1, 0}, {0x010C, 1, 1}, {0x0110, 2, 0},
    {0x0114, 2, 1}, {0x0F24, 0, 0}, {0x0F28, 0, 1}, {0x0FA4, 1, 0}, {0x0FA8, 1, 1},
};
// The kMacRecords entry for a register address, nullptr for other addresses.
const MacRecord* FindMacRecord(uint16_t address);

// --- MAC and VPD patch (mtutil_mac.cpp) -------------------------------------
int ParseHexString(const char* text, uint8_t* bytes, int digits);
int IncMacAddress(uint8_t* address);
// Serial-number tail and RV checksum from MAC address 1. Ends the run (67/68)
// on malformed VPD.
void PatchTheVpd(uint8_t* image, const uint8_t* address);

// Clears the module state (console flags are the main module's).
void reset_state();

}  // namespace tv::mtutil
