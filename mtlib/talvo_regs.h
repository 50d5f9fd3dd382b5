// The Talvo controller's register map: offsets in the 16 KiB register file
// (reached through mtlib_in8/16/32 and mtlib_out8/16/32), the values the tool
// writes there, and the PCI configuration registers the library and the tool
// address by number. One table for the library, the tool and the tests.
#pragma once

#include <cstdint>

namespace tv::regs {

// --- Windows -----------------------------------------------------------------
inline constexpr uint32_t kRegFileSize = 0x4000;  // memory-mapped register file
inline constexpr uint32_t kIoWindowSize = 0x100;  // I/O port window
inline constexpr uint32_t kPexCfgSize = 0x1000;   // PCI Express configuration space
// Port offsets below this show register-file offsets 0..127 directly; higher
// offsets are reached through the window select byte at port offset 0.
inline constexpr uint16_t kIoDirectPorts = 128;

// --- Adapter reset (8 bits) --------------------------------------------------
inline constexpr uint16_t kReset = 0x0004;
inline constexpr uint8_t kResetOn = 1;
inline constexpr uint8_t kResetOff = 2;
// The controller has left reset once (value & kResetStateMask) == kOutOfReset.
inline constexpr uint8_t kResetStateMask = 0x03;
inline constexpr uint8_t kOutOfReset = 0x02;

// --- MAC address registers (six bytes each, first byte lowest) ---------------
inline constexpr uint16_t kMacAddress1 = 0x0100;
inline constexpr uint16_t kMacAddress2 = 0x0108;
inline constexpr uint16_t kMacAddress3 = 0x0110;
inline constexpr uint16_t kMacAddress1Copy = 0x0F24;  // second copy of MAC address 1
inline constexpr uint16_t kMacAddress2Copy = 0x0FA4;  // second copy of MAC address 2
inline constexpr int kMacLength = 6;

// --- Identity and port count (read only) -------------------------------------
// Which chip reports its ports where, and which mirror it has, is the chip
// table's (mtlib/chips.h).
// Port mode: bit 0 set means one port.
inline constexpr uint16_t kPortMode = 0x011A;
inline constexpr uint8_t kPortModeSingle = 0x01;
inline constexpr uint16_t kChipId = 0x011B;
// Port count: kPortCountDual means two ports.
inline constexpr uint16_t kPortCount = 0x011E;
inline constexpr uint8_t kPortCountDual = 3;

// --- Test control register (8 bits) ------------------------------------------
// Writes to OurReg2, the loader control, the MAC registers and the EEPROM lie
// between a kTestWriteOpen and a kTestWriteClose.
inline constexpr uint16_t kTestControl = 0x0158;
inline constexpr uint8_t kTestWriteOpen = 2;
inline constexpr uint8_t kTestWriteClose = 1;

// --- Mirror of the PCI configuration space -----------------------------------
// A chip mirrors it at one of these (its row in mtlib/chips.h says which).
inline constexpr uint16_t kMirrorHigh = 0x1C00;
inline constexpr uint16_t kMirrorLow = 0x0380;

// Offsets relative to the mirror base (and configuration-space offsets).
inline constexpr uint16_t kOurReg2 = 0x44;        // 32 bits
inline constexpr uint16_t kVpdAddress = 0x52;     // 16 bits
inline constexpr uint16_t kVpdData = 0x54;        // 32 bits
inline constexpr uint16_t kLoaderControl = 0x5A;  // 16 bits

// OurReg2: EEPROM size code in bits 14..16 (0 = 256 ... 3 = 2048 bytes); bits
// 24..31 are held at 0 while the EEPROM is written.
inline constexpr int kOurReg2SizeShift = 14;
inline constexpr uint32_t kOurReg2SizeMask = 0x0001C000;
inline constexpr uint32_t kOurReg2HighByte = 0xFF000000;

// VPD address register: EEPROM byte offset in bits 0..14, flag in bit 15.
inline constexpr uint16_t kVpdFlag = 0x8000;
inline constexpr uint16_t kVpdOffsetMask = 0x7FFF;

// Loader control values: start the reload, and end it.
inline constexpr uint16_t kLoaderStart = 0x8200;
inline constexpr uint16_t kLoaderEnd = 0x8100;

// --- PCI configuration space (through the library's configuration access) -----
namespace cfg {
inline constexpr int kVendorId = 0x00;           // 16 bits
inline constexpr int kDeviceId = 0x02;           // 16 bits
inline constexpr int kCommand = 0x04;            // 16 bits
inline constexpr uint16_t kCommandIo = 0x0001;   // I/O decoding
inline constexpr uint16_t kCommandMem = 0x0002;  // memory decoding
inline constexpr int kBar0 = 0x10;               // 32 bits each
inline constexpr int kBar1 = 0x14;
inline constexpr int kBar2 = 0x18;
inline constexpr int kSubVendorId = 0x2C;  // 16 bits
inline constexpr int kSubDeviceId = 0x2E;  // 16 bits
inline constexpr int kCapPointer = 0x34;   // 8 bits
// 16 bits; cleared by the configuration reload, so written back first.
inline constexpr int kReg4C = 0x4C;
}  // namespace cfg

}  // namespace tv::regs
