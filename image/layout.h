// The EEPROM image layout: the PCI VPD at the start of the image, the
// configuration areas of 8-byte register records, and the verification
// extract that leaves out the fields that differ from board to board (MAC
// records, serial-number tail, VPD checksum).
//
// Pure functions on a caller's buffer: no hardware, no console, no exit. A
// problem that ends a run of the tool comes back as a Fault (exit code and
// text of the tool's error line), which the caller reports.
#pragma once

#include <cstdint>

namespace tv::image {

// An image problem that ends a run of the tool: the code of its error line
// (also the exit status) and the text. A default Fault is "no problem".
struct Fault {
    int code = 0;
    const char* text = nullptr;
    explicit operator bool() const { return text != nullptr; }
};

inline constexpr Fault kVpdLengthError{67, "VPD length error"};
inline constexpr Fault kUnknownVpdCode{67, "Unknown VPD code"};

// The headers of the two configuration areas: 55 0F 3C 01 "CONF" / "P&G ".
inline constexpr int kAreaHeaderSize = 8;
extern const uint8_t ConfigAreaIdStr[kAreaHeaderSize];
extern const uint8_t PigAreaIdStr[kAreaHeaderSize];
// Where an area starts when its header is not found.
inline constexpr int32_t kConfigAreaDefault = 256;
inline constexpr int32_t kPigAreaDefault = 512;

// Image sizes the verification extract accepts (the EEPROM sizes).
inline constexpr int kImageSizeMin = 256;
inline constexpr int kImageSizeMax = 2048;
// Room a destination of setup_verification_extract must have.
inline constexpr int kVerifyExtractMax = kImageSizeMax * 2;
// VPD tags are read only below this offset.
inline constexpr int kVpdAreaEnd = 128;
// The PCI VPD resource tags: identifier string, read-only and read-write
// keyword items (large resources: tag, 16-bit length), and the end tag.
inline constexpr uint8_t kTagIdString = 0x82;
inline constexpr uint8_t kTagVpdR = 0x90;
inline constexpr uint8_t kTagVpdW = 0x91;
inline constexpr uint8_t kTagEnd = 0x78;
inline constexpr uint8_t kTagLarge = 0x80;  // bit 7: a large resource
inline constexpr int kLargeHeader = 3;      // tag and 16-bit length
inline constexpr int kKeywordHeader = 3;    // two name characters and a length byte
// "SN": data length, and where its 6-character tail starts (from the keyword).
inline constexpr int kSnDataLength = 13;
inline constexpr int kSnTailStart = 10;
inline constexpr int kSnTailLength = 6;

// Configuration records: 8 bytes, marker 0x55, control byte, 16-bit register
// address, 32-bit value (all little-endian).
inline constexpr int kRecordSize = 8;
inline constexpr uint8_t kRecordMarker = 0x55;
// Register address of the record starting at `record`.
inline uint16_t record_address(const uint8_t* record) {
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
const MacRecord* find_mac_record(uint16_t address);

// The VPD checksum rule: the byte that makes image bytes 0 .. end (the
// checksum byte at `end` included) add up to 0 modulo 256, that is the two's
// complement of the 8-bit sum of bytes 0 .. end - 1.
uint8_t vpd_checksum(const uint8_t* image, int end);

// True when one of the first 8 bytes is neither 0x00 nor 0xFF.
bool has_vpd(const uint8_t* image);
// 0 and *offset set at the first 256-byte boundary below `length` holding the
// 8 header bytes; 1 (offset untouched) when none does.
int FindRomSection(const uint8_t* image, int32_t length, const uint8_t* header, int32_t* offset);

// The outcome of a VPD keyword search: the offset of the first VPD-R keyword
// record named so (-1 when there is none below kVpdAreaEnd), or the fault of
// a malformed VPD area (offset then -1) with the offset of the byte the scan
// stopped at: the unknown tag, the VPD-R tag whose length runs past
// kVpdAreaEnd, or the keyword record that steps past it.
struct KeySearch {
    int offset = -1;
    Fault fault;
    int fault_offset = -1;
};
KeySearch find_vpd_key(const uint8_t* image, const char* keyword);

// The bytes the patch and the extract touch, for records find_vpd_key found:
// the SN tail of an SN record at `sn` ends at or before kVpdAreaEnd; the RV
// record at `rv` has a checksum byte (its length byte is not 0) below it.
inline bool sn_tail_in_area(int sn) {
    return sn + kSnTailStart + kSnTailLength <= kVpdAreaEnd;
}
inline bool rv_checksum_in_area(const uint8_t* image, int rv) {
    return image[rv + 2] != 0 && rv + 3 < kVpdAreaEnd;
}

// The outcome of building a verification extract: `verifiable` false when the
// image cannot be compared that way; `fault` set when its VPD is malformed.
struct Extract {
    bool verifiable = false;
    Fault fault;
};
// Builds the verification extract of an image of `length` bytes into
// `destination` (kVerifyExtractMax bytes of room); *count is its length.
Extract setup_verification_extract(const uint8_t* image, int32_t length, uint8_t* destination,
                                   int32_t* count);

}  // namespace tv::image
