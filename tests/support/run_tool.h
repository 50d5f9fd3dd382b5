// Runs the built talvovpd binary in a folder with a given environment and
// captures what it prints and its exit status.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status; 128 + signal number when killed by a signal
};

struct RunOptions {
    std::filesystem::path cwd;               // empty: the current folder
    std::map<std::string, std::string> env;  // added to a clean environment
    double timeout_seconds = 60;             // the child is killed after that
};

// Path of the binary under test (set by the build).
std::string tool_path();

// Runs `program` with `args` (argv[0] is added). The environment holds only
// PATH, the sanitizer options of the parent, and `options.env`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options);

// Runs the tool on the machine file `machine` (TALVOVPD_SIM), in `cwd`, with an
// optional trace file.
RunResult run_tool(const std::filesystem::path& machine, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd, const std::filesystem::path& trace = {});

}  // namespace testsupport
