// EEPROM sizing: the size is measured by writing test values and watching
// where the EEPROM's addressing wraps around, then programmed into the size
// code of OurReg2.
//
// Two cases are settled here beyond the plain probe walk:
// - No probe up to offset 0x07FF shows a wrap. From probe base 0 that means
//   an EEPROM larger than the controller can address: the run fails with
//   "illegal EEPROM size". From probe base 0x0100 the 2048-byte probe lies
//   beyond 0x07FF and can never be made, so the EEPROM is taken as 2048 bytes,
//   the size the programmed size code 3 selects.
// - A failure after the test pattern was written restores the saved double
//   word at the probe base before the write window closes (one verified
//   write; when the bus no longer answers, nothing more can be done and the
//   pattern may stay). A failed run thus never leaves the pattern behind
//   while the bus still works.
// - The write that puts the saved double word back at the probe base after
//   the walk is checked like every other restoring write: when it does not
//   complete and verify, the run fails with "TWSI bus error". Otherwise a bus
//   that stops at that point (or earlier, at a restoring write that counts as
//   the wrap) would end a reading command in success with the test pattern
//   left in the EEPROM.
#include <cstdint>

#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "app/vpdutil.h"

namespace tv::talvovpd {
namespace {

using mtutil::d_print;
using mtutil::Progress;
using mtutil::v_print;
using namespace vpdutil;

constexpr uint32_t kTestPattern = 0x11223344;
constexpr int kLastProbeOffset = 0x07FF;

struct Sizing {
    uint32_t entry = 0;       // OurReg2 as found
    int base = 0;             // probe base
    uint32_t saved_base = 0;  // double word at the probe base before the pattern
    bool pattern_written = false;
    uint32_t check = 0;  // last check value
};

uint16_t our_reg2() {
    return static_cast<uint16_t>(PciBase + kOurReg2);
}

void set_test_control(uint32_t value) {
    mtlib::mtlib_out8(mtlib_handle, TstCrlRegAddr, value);
}

[[noreturn]] void fail(const Sizing& s, const char* message) {
    v_print("\n%54s[failed]\n", "");
    d_print("OurReg2 = 0x%08lx, Dword = 0x%08lx\n", static_cast<unsigned long>(s.entry),
            static_cast<unsigned long>(s.check));
    if (s.pattern_written) VpdWriteDword(s.base, s.saved_base);
    mtlib::mtlib_out32(mtlib_handle, our_reg2(), s.entry);
    set_test_control(1);
    Error(message, 3);
}

void find_probe_base(Sizing& s) {
    int status = kDone;
    s.saved_base = VpdReadDword(0, &status);
    if (status == kDone) return;
    s.base = 0x0100;
    s.saved_base = VpdReadDword(s.base, &status);
    if (status != kDone) fail(s, "TWSI bus error\n");
}

bool legal_size(int size) {
    return size == 256 || size == 512 || size == 1024 || size == 2048;
}

// One probe at p. True when the EEPROM wraps here.
bool probe(Sizing& s, int p) {
    int status = kDone;
    uint32_t saved = VpdReadDword(p, &status);
    if (status != kDone) fail(s, "TWSI bus error\n");
    VpdWriteDword(p, static_cast<uint32_t>(p) * 0x10001u);
    int check_status = kDone;
    s.check = VpdReadDword(s.base, &check_status);
    int restore = VpdWriteDword(p, saved);
    if (check_status != kDone || restore == kVerifyError) fail(s, "TWSI bus error\n");
    return s.check != kTestPattern || restore == kNotTerminated;
}

// Walks the probe offsets; returns the size found.
int walk_probes(Sizing& s) {
    for (int p = s.base + 126; p <= kLastProbeOffset; p += 128) {
        if (probe(s, p)) {
            int size = p - s.base + 2;
            if (!legal_size(size)) {
                d_print(" determined EEPROM size is %d\n", size);
                fail(s, "illegal EEPROM size\n");
            }
            return size;
        }
        Progress();
    }
    if (s.base == 0) {
        d_print(" determined EEPROM size is more than %d\n", kLastProbeOffset + 1);
        fail(s, "illegal EEPROM size\n");
    }
    return 2048;
}

uint32_t size_code(int size) {
    switch (size) {
        case 256:
            return 0;
        case 512:
            return 1;
        case 1024:
            return 2;
        default:
            return 3;
    }
}

}  // namespace

void GetEepromSize() {
    Sizing s;
    v_print("Detect EEPROM: .");
    mtlib::mtlib_in32(mtlib_handle, our_reg2(), &s.entry);
    d_print("OurReg2 = 0x%08lx ", static_cast<unsigned long>(s.entry));
    set_test_control(2);
    mtlib::mtlib_out32(mtlib_handle, our_reg2(), (s.entry & 0x00FE3FFF) | 0x0000C000);
    find_probe_base(s);
    s.pattern_written = true;
    if (VpdWriteDword(s.base, kTestPattern) != kDone) fail(s, "TWSI bus error\n");
    Progress();
    VpdRomSize = walk_probes(s);
    if (VpdWriteDword(s.base, s.saved_base) != kDone) fail(s, "TWSI bus error\n");
    uint32_t now = (s.entry & 0xFFFE3FFF) | (size_code(VpdRomSize) << 14);
    mtlib::mtlib_out32(mtlib_handle, our_reg2(), now);
    set_test_control(1);
    v_print("\n%54s[ok]\n", "");
    v_print("  - Size:    %d bytes\n", VpdRomSize);
    v_print("  - Address: 0x%04x\n", s.base);
    d_print("OurReg2 = 0x%08lx, Dword = 0x%08lx\n", static_cast<unsigned long>(now),
            static_cast<unsigned long>(s.check));
}

}  // namespace tv::talvovpd
