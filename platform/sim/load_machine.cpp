/*
 * Loads the machine description completely before the platform that runs it is constructed from
 * it.
 */
#include "platform/sim/machine_file.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_platform.h"

namespace sim {

std::unique_ptr<SimPlatform> load_machine(const std::string& path, const std::string& trace_path) {
    return std::make_unique<MachinePlatform>(MachineFile::load(path), trace_path);
}

}  // namespace sim
