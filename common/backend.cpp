/*
 * Reads the environment and installs either the simulated machine or the Linux host as the
 * platform.
 */
#include "common/backend.h"

#include <cstdlib>

#include "platform/linux/linux_host.h"
#include "platform/sim/sim.h"

namespace tv {
namespace {

// A variable set to an empty string counts as unset.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace

std::optional<std::string> select_backend() {
    const char* machine = env("TALVOVPD_SIM");
    if (machine == nullptr) {
        platform::install(linux_host::make());
        return std::nullopt;
    }
    const char* trace = env("TALVOVPD_SIM_TRACE");
    try {
        // Loading finishes before install is called, so a bad machine file leaves the platform
        // untouched.
        platform::install(sim::load_machine(machine, trace != nullptr ? trace : ""));
    } catch (const sim::MachineFileError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

}  // namespace tv
