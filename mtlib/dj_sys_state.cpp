/*
 * Holds the mapping table; its reset forgets entries without unmapping their regions.
 */
#include "mtlib/dj_sys.h"

namespace mtlib {

dj_handle handles[kMaxHandles]{};
int nextHandle = 0;

void dj_reset_state() {
    for (auto& entry : handles) entry = dj_handle{};
    nextHandle = 0;
}

}  // namespace mtlib
