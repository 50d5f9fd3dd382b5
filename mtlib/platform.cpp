#include "mtlib/platform.h"

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {
std::unique_ptr<Platform> g_backend;
}

void install(std::unique_ptr<Platform> backend) { g_backend = std::move(backend); }

Platform& current() {
    if (!g_backend) {
        std::fputs("talvovpd: internal error: no platform backend installed\n", stderr);
        std::abort();
    }
    return *g_backend;
}

bool installed() { return g_backend != nullptr; }

}  // namespace platform
