/*
 * Defines the library's module state and puts it back to its start-up values.
 */
#include "mtlib/mtlib_state.h"

#include "mtlib/dj_sys.h"

namespace mtlib {

mtlib_context lib_ctx{};
int device_claimed = 0;
int exclusive_device = -1;

void reset_state() {
    lib_ctx = mtlib_context{};
    device_claimed = 0;
    exclusive_device = -1;
    dj_reset_state();
}

}  // namespace mtlib
