// mt_delay: busy wait in units of 1/910 s on the process clock, which
// advances by 5 per BIOS timer tick (91 per second). The wait ends at the
// (n div 50 + 1)-th tick after the call.
#include "app/mtutil.h"
#include "mtlib/platform.h"

namespace tv::mtutil {

void mt_delay(int n) {
    platform::Platform& host = platform::current();
    long end = 10 * host.process_clock() + n;
    while (10 * host.process_clock() <= end) {
    }
}

}  // namespace tv::mtutil
