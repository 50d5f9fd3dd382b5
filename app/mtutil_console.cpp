// Console helpers and the mtutil module's own Error.
#include <cstdarg>
#include <cstdio>

#include "app/exit.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"

namespace tv::mtutil {

// The flag is read on each call, so a change takes effect from the next print.
void v_print(const char* format, ...) {
    if (!talvovpd::OptVerbose) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void d_print(const char* format, ...) {
    if (!talvovpd::OptDebug) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void Progress() {
    v_print(".");
}

void Error(const char* message, int code) {
    // Pushes out buffered text first, so that it comes before the error line when both streams
    // share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR %03d: %s\n", code, message);
    exit_program(code);
}

}  // namespace tv::mtutil
