#include "app/vpdutil.h"

#include <cstring>

#include "app/interrupt.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "mtlib/mtlib.h"
#include "mtlib/platform.h"

namespace tv::vpdutil {

using mtutil::d_print;
using mtutil::v_print;
using talvovpd::mtlib_handle;
using talvovpd::PciBase;
using talvovpd::VpdRomSize;

namespace {

uint16_t reg(uint16_t offset) {
    return static_cast<uint16_t>(PciBase + offset);
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le(uint8_t* p, uint32_t value, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Moves one step of a block (4 bytes, or the 1..3-byte tail) and returns its
// transfer status.
int transfer_step(uint8_t* buffer, int offset, int n, int direction) {
    int status = kDone;
    if (direction == kWrite) {
        uint8_t word[4] = {0, 0, 0, 0};
        std::memcpy(word, buffer, static_cast<size_t>(n));
        return VpdWriteDword(offset, le32(word));
    }
    uint32_t value = VpdReadDword(offset, &status);
    if (status == kDone) put_le(buffer, value, n);
    return status;
}

}  // namespace

uint32_t GetCurrTime() {
    return platform::current().bios_ticks();
}

int VpdWait(uint16_t flag) {
    uint32_t start = GetCurrTime();
    int changes = 0;
    for (;;) {
        uint32_t now = GetCurrTime();
        if (now != start) {
            start = now;
            ++changes;
            d_print("*");
        }
        if (changes > 2) {
            d_print("-");
            return kNotTerminated;
        }
        uint16_t address = 0;
        mtlib::mtlib_in16(mtlib_handle, reg(regs::kVpdAddress), &address);
        if ((address & regs::kVpdFlag) != flag) return kDone;
    }
}

uint32_t VpdReadDword(int offset, int* status) {
    mtlib::mtlib_out16(mtlib_handle, reg(regs::kVpdAddress),
                       static_cast<uint16_t>(offset) & regs::kVpdOffsetMask);
    d_print("r");
    *status = VpdWait(0);
    uint32_t value = 0;
    mtlib::mtlib_in32(mtlib_handle, reg(regs::kVpdData), &value);
    return value;
}

int VpdWriteDword(int offset, uint32_t value) {
    mtlib::mtlib_out32(mtlib_handle, reg(regs::kVpdData), value);
    mtlib::mtlib_out16(mtlib_handle, reg(regs::kVpdAddress),
                       (static_cast<uint16_t>(offset) & regs::kVpdOffsetMask) | regs::kVpdFlag);
    d_print("w");
    if (VpdWait(regs::kVpdFlag) != kDone) return kNotTerminated;
    int status = kDone;
    uint32_t back = VpdReadDword(offset, &status);
    if (status != kDone || back != value) {
        d_print("Data = 0x%08lx, Re-read = 0x%08lx, ", static_cast<unsigned long>(value),
                static_cast<unsigned long>(back));
        return kVerifyError;
    }
    return kDone;
}

int VpdTransferBlock(uint8_t* buffer, int offset, int length, int direction) {
    if (length == 0) return 0;
    if (offset > VpdRomSize - 4) {
        d_print("Error writing to addr 0x%X - out of range\n", offset);
        return 0;
    }
    if (offset + length > VpdRomSize) {
        d_print("Length of block correctet from %d to %d\n", length, VpdRomSize - offset);
        length = VpdRomSize - offset;
    }
    int count = 0;
    while (length > 0) {
        interrupt::safe_point();  // held while a write window is open
        int n = length >= 4 ? 4 : length;
        int status = transfer_step(buffer + count, offset, n, direction);
        if (status == kNotTerminated) {
            v_print("TWSI transfer does not terminate\n");
            break;
        }
        if (status == kVerifyError) {
            v_print("data verify error\n");
            break;
        }
        count += n;
        offset += n;
        length -= n;
    }
    return count;
}

int VpdReadBlock(uint8_t* buffer, int offset, int length) {
    return VpdTransferBlock(buffer, offset, length, kRead);
}

int VpdWriteBlock(uint8_t* buffer, int offset, int length) {
    return VpdTransferBlock(buffer, offset, length, kWrite);
}

}  // namespace tv::vpdutil
