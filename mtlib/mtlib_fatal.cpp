// The two endings the library makes on its own: a reset that never completes
// and a broken alignment precondition. Both pass through one settable handler.
#include <cstdio>
#include <cstdlib>

#include "mtlib/mtlib_internal.h"

namespace mtlib {
namespace {

FatalHandler g_fatal_handler = nullptr;

[[noreturn]] void default_ending(FatalKind kind, const char* message) {
    std::fflush(stdout);
    std::fputs(message, stderr);
    std::fflush(stderr);
    if (kind == FatalKind::assertion) std::abort();
    std::exit(1);
}

}  // namespace

FatalHandler set_fatal_handler(FatalHandler handler) {
    FatalHandler previous = g_fatal_handler;
    g_fatal_handler = handler;
    return previous;
}

void fatal(FatalKind kind, const char* message) {
    if (g_fatal_handler != nullptr) g_fatal_handler(kind, message);
    default_ending(kind, message);
}

void assertion_failed(const char* condition, const char* function) {
    char line[256];
    std::snprintf(line, sizeof line, "mtlib: %s: Assertion '%s' failed.\n", function, condition);
    fatal(FatalKind::assertion, line);
}

}  // namespace mtlib
