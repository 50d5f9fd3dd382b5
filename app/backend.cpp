/*
 * Reads the environment once to decide which backend to install, and turns a machine file error
 * into a message and exit status 1.
 */
#include "app/backend.h"

#include <cstdio>
#include <cstdlib>

#include "app/exit.h"
#include "platform/linux/linux_host.h"
#include "platform/sim/sim.h"

namespace tv {
namespace {

// An empty variable counts as unset, so TALVOVPD_SIM= still selects the Linux host.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace

void select_backend() {
    const char* machine = env("TALVOVPD_SIM");
    if (machine == nullptr) {
        platform::install(linux_host::make());
        return;
    }
    const char* trace = env("TALVOVPD_SIM_TRACE");
    try {
        platform::install(sim::load_machine(machine, trace != nullptr ? trace : ""));
    } catch (const sim::MachineFileError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        exit_program(1);
    }
}

}  // namespace tv
