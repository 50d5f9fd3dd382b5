// The fixed numbers of the EEPROM image layout as talvoimg reads it.
#pragma once

#include <cstdint>

namespace tv::talvoimg {

inline constexpr uint8_t kTagIdString = 0x82;
inline constexpr uint8_t kTagVpdR = 0x90;
inline constexpr uint8_t kTagVpdW = 0x91;
inline constexpr uint8_t kTagEnd = 0x78;
inline constexpr uint8_t kTagLarge = 0x80;  // bit 7: a large resource with a 16-bit length
inline constexpr long kLargeHeader = 3;     // tag and 16-bit length
inline constexpr long kKeywordHeader = 3;   // two name characters and a length byte
inline constexpr long kVpdPresenceBytes = 8;
inline constexpr long kVpdAreaEnd = 128;  // the tool reads tags only below this offset
inline constexpr long kSnLength = 13;
inline constexpr long kSnTailStart = 10;
inline constexpr long kSnTailLength = 6;

inline constexpr long kRecordSize = 8;
inline constexpr uint8_t kRecordMarker = 0x55;
inline constexpr long kSectionStep = 256;
inline constexpr long kConfDefault = 256;
inline constexpr long kPigDefault = 512;
inline constexpr long kPigMinImage = 513;  // the second area counts in images above 512 bytes
inline constexpr uint8_t kConfHeader[8] = {0x55, 0x0F, 0x3C, 0x01, 'C', 'O', 'N', 'F'};
inline constexpr uint8_t kPigHeader[8] = {0x55, 0x0F, 0x3C, 0x01, 'P', '&', 'G', ' '};

inline constexpr long kRegisterFileSize = 0x4000;
inline constexpr uint16_t kMirrorHigh = 0x1C00;  // chip identifiers above 0xB2
inline constexpr uint16_t kMirrorLow = 0x0380;   // the others
inline constexpr uint16_t kCfgSubsystemVendor = 0x2C;
inline constexpr uint16_t kCfgSubsystem = 0x2E;
inline constexpr uint16_t kMacRegisters[3] = {0x0100, 0x0108, 0x0110};

inline constexpr long kEepromSizes[] = {256, 512, 1024, 2048};
inline constexpr long kEepromMax = 2048;

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace tv::talvoimg
