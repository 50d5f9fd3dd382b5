// The interrupt-level bracket around PCI BIOS calls. The program uses no
// interrupts, so on this platform the bracket changes nothing.
#include "mtlib/mtlib_internal.h"

namespace mtlib {

int spl5() {
    return 0;
}
int spl0() {
    return 0;
}
void splx(int /*level*/) {}

}  // namespace mtlib
