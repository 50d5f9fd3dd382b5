// The fixed numbers of the EEPROM image layout as talvoimg reads it. The VPD
// tags and the numbers the tool uses come from the image library
// (image/layout.h), as long values where talvoimg counts offsets in long; the
// rest are the registers whose names show shows.
#pragma once

#include <cstdint>

#include "image/layout.h"
#include "mtlib/chips.h"

namespace tv::talvoimg {

using image::kTagEnd;
using image::kTagIdString;
using image::kTagLarge;
using image::kTagVpdR;
using image::kTagVpdW;
inline constexpr long kLargeHeader = image::kLargeHeader;
inline constexpr long kKeywordHeader = image::kKeywordHeader;
inline constexpr long kVpdPresenceBytes = 8;
inline constexpr long kVpdAreaEnd = image::kVpdAreaEnd;  // the tool reads tags only below it
inline constexpr long kSnLength = image::kSnDataLength;
inline constexpr long kSnTailStart = image::kSnTailStart;
inline constexpr long kSnTailLength = image::kSnTailLength;

inline constexpr long kRecordSize = image::kRecordSize;
inline constexpr uint8_t kRecordMarker = image::kRecordMarker;
inline constexpr long kSectionStep = 256;
inline constexpr long kConfDefault = image::kConfigAreaDefault;
inline constexpr long kPigDefault = image::kPigAreaDefault;
inline constexpr long kPigMinImage = kPigDefault + 1;  // the second area counts above 512 bytes
inline constexpr const uint8_t (&kConfHeader)[image::kAreaHeaderSize] = image::ConfigAreaIdStr;
inline constexpr const uint8_t (&kPigHeader)[image::kAreaHeaderSize] = image::PigAreaIdStr;

inline constexpr long kRegisterFileSize = 0x4000;
// The two places of the configuration-space mirror (the chip table's).
inline constexpr uint16_t kMirrorHigh = chips::kMirrorBases[0];
inline constexpr uint16_t kMirrorLow = chips::kMirrorBases[1];
inline constexpr uint16_t kCfgVendorId = 0x00;  // and the device ID at 0x02
inline constexpr uint16_t kCfgCommand = 0x04;
inline constexpr uint16_t kCfgBars = 0x10;  // six base address registers
inline constexpr uint16_t kCfgBarsLength = 0x18;
inline constexpr uint16_t kCfgVpdAddress = 0x52;  // VPD address and data registers
inline constexpr uint16_t kCfgVpdLength = 6;
inline constexpr uint16_t kCfgLoaderControl = 0x5A;
inline constexpr uint16_t kResetRegister = 0x0004;
inline constexpr uint16_t kCfgSubsystemVendor = 0x2C;
inline constexpr uint16_t kCfgSubsystem = 0x2E;
inline constexpr uint16_t kMacRegisters[3] = {0x0100, 0x0108, 0x0110};

inline constexpr long kEepromSizes[] = {256, 512, 1024, 2048};
inline constexpr long kEepromMax = image::kImageSizeMax;

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace tv::talvoimg
