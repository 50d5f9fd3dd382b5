// vpdutil: the EEPROM transfer protocol through the VPD address and data
// registers of the configuration-space mirror of the open adapter (register
// file offset Adapter::PciBase; the offsets are in mtlib/talvo_regs.h). The
// blocks stay inside the EEPROM's size, Eeprom::VpdRomSize.
#pragma once

#include <cstdint>

#include "app/state.h"
#include "mtlib/talvo_regs.h"

namespace tv::vpdutil {

// Transfer status.
inline constexpr int kDone = 0;
inline constexpr int kNotTerminated = 1;
inline constexpr int kVerifyError = 2;

// Directions of VpdTransferBlock.
inline constexpr int kRead = 0;
inline constexpr int kWrite = regs::kVpdFlag;

uint32_t GetCurrTime();
// Waits while the VPD flag equals `flag`: 0 once it differs, 1 at the third
// change of the tick count. A transfer that timed out is left as it is: no
// further register is written (the next transfer starts by writing the
// address register anew), so a time-out never starts an EEPROM write. The
// wait sleeps while the transfer cannot have completed, by the times the
// adapter's transfers of the same kind have taken in this run, and polls
// near the expected end (see vpdutil.cpp).
int VpdWait(const talvovpd::Adapter& adapter, uint16_t flag);
// Forgets the transfer times learned (program start).
void reset_state();
uint32_t VpdReadDword(const talvovpd::Adapter& adapter, int offset, int* status);
int VpdWriteDword(const talvovpd::Adapter& adapter, int offset, uint32_t value);
int VpdTransferBlock(const talvovpd::Adapter& adapter, const talvovpd::Eeprom& eeprom,
                     uint8_t* buffer, int offset, int length, int direction);
int VpdReadBlock(const talvovpd::Adapter& adapter, const talvovpd::Eeprom& eeprom, uint8_t* buffer,
                 int offset, int length);
int VpdWriteBlock(const talvovpd::Adapter& adapter, const talvovpd::Eeprom& eeprom, uint8_t* buffer,
                  int offset, int length);

}  // namespace tv::vpdutil
