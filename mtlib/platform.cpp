#include "mtlib/platform.h"

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {
std::unique_ptr<Platform> g_backend;
}

namespace detail {
Platform* installed_backend = nullptr;

void no_backend() {
    std::fputs("talvovpd: internal error: no platform backend installed\n", stderr);
    std::abort();
}
}  // namespace detail

void install(std::unique_ptr<Platform> backend) {
    g_backend = std::move(backend);
    detail::installed_backend = g_backend.get();
}

bool installed() { return g_backend != nullptr; }

}  // namespace platform
