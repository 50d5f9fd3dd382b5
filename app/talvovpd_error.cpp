// The tool's fatal-error path.
#include <cstdio>

#include "app/exit.h"
#include "app/talvovpd.h"

namespace tv::talvovpd {

void Error(const char* message, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR %03d: %s\n", code, message);
    if (mtlib_handle != nullptr) mtlib::mtlib_finit(mtlib_handle);
    exit_program(1);
}

}  // namespace tv::talvovpd
