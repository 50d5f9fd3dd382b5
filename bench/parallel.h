// Runs of the tool at the same time, each in a process of its own, as a
// programming station runs one per board: the wall time of the batch.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Starts `runs` runs on the machine file at once (run i with the command line
// args_for(i)), waits for all of them and returns the wall time from the
// first start to the last end, in seconds. Throws std::runtime_error when a
// run cannot be started or does not end with status 0.
double wall_seconds_at_once(const std::filesystem::path& machine, int runs,
                            const std::function<std::vector<std::string>(int)>& args_for);

}  // namespace bench
