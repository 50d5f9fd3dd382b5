// Runs the tool in-process on a fresh simulated machine, as one command line
// would: every module's state reset, the machine installed, the tool's main
// called through the test runner. Standard output is discarded while the tool
// runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim {
class SimPlatform;
}

namespace bench {

struct RunResult {
    int status = 0;              // 0, or the status the run ended with
    uint64_t sim_ns = 0;         // simulated time at the end of the run
    uint64_t asleep_ns = 0;      // of that, spent in the program's sleeps
    uint64_t loader_ns = 0;      // when the configuration loader was started, 0 for never
    uint64_t flag_reads = 0;     // reads of the VPD address register (with a trace only)
    uint64_t transfers = 0;      // writes of the VPD address register: transfers started
    uint64_t eeprom_writes = 0;  // EEPROM writes that completed (with a trace only)
};

// With a trace path the run is traced there (the simulated times do not
// change) and the VPD register accesses are counted from the trace.
RunResult run_tool(const std::filesystem::path& machine, const std::vector<std::string>& args,
                   const std::filesystem::path& trace = {});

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
    // The machine the adapter is on.
    sim::SimPlatform& machine() const { return *sim_; }

private:
    sim::SimPlatform* sim_;
};

}  // namespace bench
