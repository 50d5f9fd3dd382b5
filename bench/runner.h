// Runs the tool in-process on a fresh simulated machine, as one command line
// would: every module's state reset, the machine installed, the tool's main
// called through the test runner. Standard output is discarded while the tool
// runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct RunResult {
    int status = 0;       // 0, or the status the run ended with
    uint64_t sim_ns = 0;  // simulated time at the end of the run
};

RunResult run_tool(const std::filesystem::path& machine, const std::vector<std::string>& args);

// An adapter of a one-adapter machine opened in-process as DoIt opens it and
// prepared by the tool, with VpdRomSize set: the bare transfer path.
class OpenAdapter {
public:
    OpenAdapter(const std::filesystem::path& machine, int eeprom_size);
    ~OpenAdapter();
    OpenAdapter(const OpenAdapter&) = delete;
    OpenAdapter& operator=(const OpenAdapter&) = delete;

    // Opens the write window and clears OurReg2 bits 24..31, as programming does.
    void open_write_window();
};

}  // namespace bench
