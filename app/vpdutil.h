// vpdutil: the EEPROM transfer protocol through the VPD address and data
// registers of the configuration-space mirror (register file offset PciBase).
#pragma once

#include <cstdint>

namespace tv::vpdutil {

// Register-file offsets relative to PciBase.
inline constexpr uint16_t kOurReg2 = 0x44;
inline constexpr uint16_t kVpdAddress = 0x52;
inline constexpr uint16_t kVpdData = 0x54;
inline constexpr uint16_t kLoaderControl = 0x5A;
inline constexpr uint16_t kVpdFlag = 0x8000;

// Transfer status.
inline constexpr int kDone = 0;
inline constexpr int kNotTerminated = 1;
inline constexpr int kVerifyError = 2;

// Directions of VpdTransferBlock.
inline constexpr int kRead = 0;
inline constexpr int kWrite = 0x8000;

uint32_t GetCurrTime();
// Waits while the VPD flag equals `flag`: 0 once it differs, 1 at the third
// change of the tick count. A transfer that timed out is left as it is: no
// further register is written (the next transfer starts by writing the
// address register anew), so a time-out never starts an EEPROM write.
int VpdWait(uint16_t flag);
uint32_t VpdReadDword(int offset, int* status);
int VpdWriteDword(int offset, uint32_t value);
int VpdTransferBlock(uint8_t* buffer, int offset, int length, int direction);
int VpdReadBlock(uint8_t* buffer, int offset, int length);
int VpdWriteBlock(uint8_t* buffer, int offset, int length);

}  // namespace tv::vpdutil
