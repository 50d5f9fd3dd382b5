#include "app/vpdutil.h"

#include <algorithm>
#include <cstring>

#include "app/interrupt.h"
#include "app/mtutil.h"
#include "app/pacing.h"
#include "app/progress.h"
#include "mtlib/mtlib.h"
#include "mtlib/platform.h"

namespace tv::vpdutil {

using mtutil::d_print;
using mtutil::v_print;
using talvovpd::Adapter;
using talvovpd::Eeprom;

namespace {

uint16_t reg(const Adapter& adapter, uint16_t offset) {
    return static_cast<uint16_t>(adapter.PciBase + offset);
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le(uint8_t* p, uint32_t value, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Moves one step of a block (4 bytes, or the 1..3-byte tail) and returns its
// transfer status.
int transfer_step(const Adapter& adapter, uint8_t* buffer, int offset, int n, int direction) {
    int status = kDone;
    if (direction == kWrite) {
        uint8_t word[4] = {0, 0, 0, 0};
        std::memcpy(word, buffer, static_cast<size_t>(n));
        return VpdWriteDword(adapter, offset, le32(word));
    }
    uint32_t value = VpdReadDword(adapter, offset, &status);
    if (status == kDone) put_le(buffer, value, n);
    return status;
}

}  // namespace

uint32_t GetCurrTime() {
    return platform::current().bios_ticks();
}

// The completion wait paces itself on what the adapter's transfers have taken
// so far (pacing has the sleeps and the lateness of the host's timer):
// - From the start of a wait it sleeps toward the least time a transfer of
//   its kind (read or write) has taken, learned as the latest clock reading
//   after which such a transfer was still seen running, so that it wakes
//   kGuardNs before the earliest end it has seen.
// - Then it polls: the flag at every turn, the tick count every kTickEvery
//   turns, the clock every kClockEvery turns.
// - A transfer that runs past the polling span (the first of its kind, or
//   one slower than the others) is followed with naps, the shortest sleeps
//   the host gives, the flag, the tick count and the clock read after each.
// - A transfer already complete when a sleep toward the least time ended in
//   time took less than the least learned: the kind is learned anew from its
//   next transfer. A transfer that timed out teaches nothing.
// The flag is read before the tick count is looked at, so a transfer that
// completed during a sleep is never taken for a time-out; the time-out rule
// is the busy poll's: the third change of the tick count the wait sees (no
// sleep lasts as long as a tick, so none is missed).
namespace {

constexpr unsigned kTickEvery = 4;
constexpr unsigned kClockEvery = 8;
// A transfer of a kind not timed yet is polled this long before naps begin;
// a learned one past its least time by as much as a nap may have hidden of
// it (the least of a kind first timed with naps lies up to one nap early).
constexpr uint64_t kFirstPollNs = 200'000;
uint64_t overrun_ns() {
    return pacing::lateness_ns() + 2 * pacing::kGuardNs;
}

uint64_t least_ns[2];  // per kind (0 read, 1 write): least time a transfer took, 0 = none timed

}  // namespace

void reset_state() {
    least_ns[0] = least_ns[1] = 0;
}

int VpdWait(const Adapter& adapter, uint16_t flag) {
    uint64_t& least = least_ns[flag == 0 ? 0 : 1];
    uint32_t start = GetCurrTime();
    int changes = 0;
    const uint64_t t0 = pacing::now_ns();
    const uint64_t poll_end = t0 + std::max(least + overrun_ns(), kFirstPollNs);
    uint64_t clock = t0;        // the latest clock reading, made before the next flag read
    uint64_t running = 0;       // the latest such reading after which the flag still showed running
    bool look = false;          // the last turn slept: look at the tick and the clock now
    bool woke_in_time = false;  // ... and it was the sleep toward the least time, ended in time
    for (unsigned turn = 0;; ++turn) {
        uint16_t address = 0;
        mtlib::mtlib_in16(adapter.mtlib_handle, reg(adapter, regs::kVpdAddress), &address);
        if ((address & regs::kVpdFlag) != flag) {
            if (t0 == 0) return kDone;
            least = woke_in_time ? 0 : std::max(least, running - t0);
            return kDone;
        }
        running = clock;
        if (look || turn % kTickEvery == 0) {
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
        }
        woke_in_time = false;
        if (t0 == 0 || !(look || turn % kClockEvery == 0)) continue;
        clock = pacing::now_ns();
        look = true;
        if (least > 0 && clock < t0 + least) {
            const uint64_t woke = pacing::sleep_near(clock, t0 + least);
            if (woke != clock) {
                woke_in_time = woke <= t0 + least;
                clock = woke;
                continue;
            }
        }
        if (clock >= poll_end) {
            clock = pacing::nap(clock);
            continue;
        }
        look = false;
    }
}

uint32_t VpdReadDword(const Adapter& adapter, int offset, int* status) {
    mtlib::mtlib_out16(adapter.mtlib_handle, reg(adapter, regs::kVpdAddress),
                       static_cast<uint16_t>(offset) & regs::kVpdOffsetMask);
    d_print("r");
    *status = VpdWait(adapter, 0);
    uint32_t value = 0;
    mtlib::mtlib_in32(adapter.mtlib_handle, reg(adapter, regs::kVpdData), &value);
    return value;
}

int VpdWriteDword(const Adapter& adapter, int offset, uint32_t value) {
    mtlib::mtlib_out32(adapter.mtlib_handle, reg(adapter, regs::kVpdData), value);
    mtlib::mtlib_out16(adapter.mtlib_handle, reg(adapter, regs::kVpdAddress),
                       (static_cast<uint16_t>(offset) & regs::kVpdOffsetMask) | regs::kVpdFlag);
    d_print("w");
    if (VpdWait(adapter, regs::kVpdFlag) != kDone) return kNotTerminated;
    int status = kDone;
    uint32_t back = VpdReadDword(adapter, offset, &status);
    if (status != kDone || back != value) {
        d_print("Data = 0x%08lx, Re-read = 0x%08lx, ", static_cast<unsigned long>(value),
                static_cast<unsigned long>(back));
        return kVerifyError;
    }
    return kDone;
}

int VpdTransferBlock(const Adapter& adapter, const Eeprom& eeprom, uint8_t* buffer, int offset,
                     int length, int direction) {
    if (length == 0) return 0;
    if (offset > eeprom.VpdRomSize - 4) {
        d_print("Error writing to addr 0x%X - out of range\n", offset);
        return 0;
    }
    if (offset + length > eeprom.VpdRomSize) {
        d_print("Length of block correctet from %d to %d\n", length, eeprom.VpdRomSize - offset);
        length = eeprom.VpdRomSize - offset;
    }
    int count = 0;
    while (length > 0) {
        interrupt::safe_point();  // held while a write window is open
        int n = length >= 4 ? 4 : length;
        int status = transfer_step(adapter, buffer + count, offset, n, direction);
        if (status == kNotTerminated) {
            v_print("TWSI transfer does not terminate\n");
            break;
        }
        if (status == kVerifyError) {
            v_print("data verify error\n");
            break;
        }
        count += n;
        progress::advance(n);
        offset += n;
        length -= n;
    }
    return count;
}

int VpdReadBlock(const Adapter& adapter, const Eeprom& eeprom, uint8_t* buffer, int offset,
                 int length) {
    return VpdTransferBlock(adapter, eeprom, buffer, offset, length, kRead);
}

int VpdWriteBlock(const Adapter& adapter, const Eeprom& eeprom, uint8_t* buffer, int offset,
                  int length) {
    return VpdTransferBlock(adapter, eeprom, buffer, offset, length, kWrite);
}

}  // namespace tv::vpdutil
