// The one installed backend of the platform seam.
#include "mtlib/platform.h"

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {
std::unique_ptr<Platform> owned_backend;  // keeps the installed backend alive
ConsoleHook console_hook = nullptr;       // the tool's end of an open console line
}  // namespace

namespace detail {
Platform* installed_backend = nullptr;

void no_backend() {
    std::fputs("talvovpd: internal error: no platform backend installed\n", stderr);
    std::abort();
}
}  // namespace detail

void install(std::unique_ptr<Platform> backend) {
    owned_backend = std::move(backend);
    detail::installed_backend = owned_backend.get();
}

void set_console_hook(ConsoleHook hook) {
    console_hook = hook;
}

void end_console_line() {
    if (console_hook != nullptr) console_hook();
    std::fflush(stdout);
}

}  // namespace platform
