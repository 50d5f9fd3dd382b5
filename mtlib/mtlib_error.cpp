// The last-failure text kept in the context.
#include <cstring>

#include "mtlib/mtlib_internal.h"

namespace mtlib {

// Keeps one failure text in the shared context; readers get a pointer into it, so a later failure
// changes what they hold.
int set_error(int code, const char* text) {
    std::strncpy(lib_ctx.err_msg, text, sizeof lib_ctx.err_msg - 1);
    // strncpy adds no terminator when text fills all 255 bytes.
    lib_ctx.err_msg[sizeof lib_ctx.err_msg - 1] = '\0';
    return code;
}

int mtlib_get_last_error_msg(mtlib_handle_t handle, const char** text_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    // Bypasses set_error, so the stored text survives this failure.
    if (text_out == nullptr) return MTLIB_ERR_PARAM;
    *text_out = lib_ctx.err_msg;
    return MTLIB_OK;
}

}  // namespace mtlib
