#include "app/exit.h"

#include <cstdio>
#include <cstdlib>

#include "mtlib/platform.h"

namespace tv {
namespace {
ExitHandler g_handler = nullptr;
}

void exit_program(int status) {
    std::fflush(stdout);
    if (platform::detail::installed_backend != nullptr)
        platform::detail::installed_backend->restore_host_state();
    if (g_handler) g_handler(status);
    std::exit(status);
}

ExitHandler set_exit_handler(ExitHandler handler) {
    ExitHandler old = g_handler;
    g_handler = handler;
    return old;
}

void throw_program_exit(int status) {
    throw ProgramExit{status};
}

}  // namespace tv
