// The refusal to run under Windows: three host questions, each bracketed by
// the (empty) interrupt-level pair.
#include "app/mtutil.h"
#include "mtlib/platform.h"

namespace tv::mtutil {

int spl5() {
    return 0;
}
int spl0() {
    return 0;
}
void splx(int) {}

namespace {

// A true DOS version of 5.50 or 20.10, or a major version above 8, is what
// foreign hosts that emulate DOS answer.
bool foreign_dos(uint16_t bx) {
    uint8_t major = static_cast<uint8_t>(bx & 0xFF);
    return bx == 0x3205 || bx == 0x0A14 || major > 8;
}

}  // namespace

int QlDgWinCheck() {
    platform::Platform& host = platform::current();
    int level = spl5();
    uint8_t al = host.int2f_1600_al();
    splx(level);
    if (al != 0x00 && al != 0x80) return 1;
    level = spl5();
    al = host.int2f_4680_al();
    splx(level);
    if (al != 0x80) return 1;
    level = spl5();
    uint16_t bx = host.int21_3306_bx();
    splx(level);
    return foreign_dos(bx) ? 1 : 0;
}

}  // namespace tv::mtutil
