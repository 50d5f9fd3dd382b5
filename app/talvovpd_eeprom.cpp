// The EEPROM operations the commands are made of: read the whole EEPROM,
// program it with read-back verification, compare it with a RAW file, erase.
#include <cstring>

#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "app/vpdutil.h"

namespace tv::talvovpd {
namespace {

using mtutil::Progress;
using mtutil::v_print;

uint16_t our_reg2() {
    return static_cast<uint16_t>(PciBase + vpdutil::kOurReg2);
}

[[noreturn]] void fail_step(int blanks, const char* message) {
    v_print("%*s[failed]\n", blanks, "");
    Error(message, 17);
}

// Writes the whole image inside a write window with OurReg2 bits 24..31
// cleared; both are restored whether or not the write succeeded.
int write_image() {
    uint32_t held = 0;
    mtlib::mtlib_in32(mtlib_handle, our_reg2(), &held);
    mtlib::mtlib_out8(mtlib_handle, TstCrlRegAddr, 2);
    mtlib::mtlib_out32(mtlib_handle, our_reg2(), held & 0x00FFFFFF);
    int n = vpdutil::VpdWriteBlock(RawDataBuffer, 0, VpdRomSize);
    Progress();
    mtlib::mtlib_out32(mtlib_handle, our_reg2(), held);
    mtlib::mtlib_out8(mtlib_handle, TstCrlRegAddr, 1);
    return n;
}

// The -c comparison: the verification extracts of both images must be
// buildable and equal.
bool extracts_equal() {
    static uint8_t eeprom_extract[mtutil::kVerifyExtractMax];
    static uint8_t file_extract[mtutil::kVerifyExtractMax];
    int32_t eeprom_count = 0, file_count = 0;
    if (mtutil::SetupDataForVerification(VerifyBuffer, VpdRomSize, eeprom_extract, &eeprom_count) !=
        0)
        return false;
    if (mtutil::SetupDataForVerification(RawDataBuffer, VpdRomSize, file_extract, &file_count) != 0)
        return false;
    return eeprom_count == file_count &&
           std::memcmp(eeprom_extract, file_extract, static_cast<size_t>(eeprom_count)) == 0;
}

}  // namespace

void ReadRawData() {
    v_print("Reading EEPROM: .");
    std::memset(RawDataBuffer, 0, sizeof RawDataBuffer);
    Progress();
    RawLen = vpdutil::VpdReadBlock(RawDataBuffer, 0, VpdRomSize);
    Progress();
    if (RawLen != VpdRomSize) fail_step(35, "Reading from EEPROM failed.\n");
    v_print("%35s[ok]\n", "");
    v_print("  - %d Bytes successful read from EEPROM\n", VpdRomSize);
}

void ProgRawData() {
    v_print("Programming EEPROM: .");
    if (write_image() != VpdRomSize) fail_step(32, "Writing to EEPROM failed.\n");
    std::memset(VerifyBuffer, 0, sizeof VerifyBuffer);
    int n = vpdutil::VpdReadBlock(VerifyBuffer, 0, VpdRomSize);
    Progress();
    if (n != VpdRomSize) fail_step(31, "Reading from EEPROM failed.\n");
    if (std::memcmp(RawDataBuffer, VerifyBuffer, static_cast<size_t>(RawLen)) != 0)
        fail_step(31, "Verify Error.\n");
    v_print("%31s[ok]\n", "");
    v_print("  - %d Bytes successful written to EEPROM\n", VpdRomSize);
}

void VerifyEEPROMData() {
    std::memset(VerifyBuffer, 0, sizeof VerifyBuffer);
    ReadRawData();
    std::memcpy(VerifyBuffer, RawDataBuffer, static_cast<size_t>(VpdRomSize));
    ReadRawFile();
    v_print("Verify EEPROM content against %-12s: .", RawFileName);
    Progress();
    bool same = opcode == 5 ? extracts_equal()
                            : std::memcmp(VerifyBuffer, RawDataBuffer,
                                          static_cast<size_t>(VpdRomSize)) == 0;
    if (!same) {
        v_print("%8s[failed]\n", "");
        Error("EEPROM Data Verify Error.\n", 17);
    }
    Progress();
    v_print("%7s[ok]\n", "");
    v_print("  - %d Bytes successful verified\n", VpdRomSize);
}

void EraseEEPROM() {
    std::memset(RawDataBuffer, erase_data & 0xFF, sizeof RawDataBuffer);
    RawLen = VpdRomSize;
    ProgRawData();
    RunConfigLoader();
    mtlib::mtlib_out8(mtlib_handle, TstCrlRegAddr, 2);
    for (uint16_t offset = 0x100; offset <= 0x105; ++offset)
        mtlib::mtlib_out8(mtlib_handle, offset, 0);
    mtlib::mtlib_out8(mtlib_handle, TstCrlRegAddr, 1);
}

}  // namespace tv::talvovpd
