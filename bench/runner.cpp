/*
 * Drives the tool inside the calling process on a simulated machine, either through its main
 * (run_tool) or by opening the adapter alone (OpenAdapter). Both start with install_fresh, which
 * resets the module state before it loads and installs the machine, and both finish by installing
 * a null platform. The installed machine and app::state are global to the process, so one run or
 * one OpenAdapter can be live at a time. The simulator pointers kept here are borrowed, since
 * ownership goes to the platform layer.
 */
#include "bench/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "app/exit.h"
#include "app/getopt.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "mtlib/chips.h"
#include "mtlib/mtlib.h"
#include "mtlib/talvo_regs.h"
#include "platform/sim/sim.h"
#include "tests/support/in_process.h"

namespace bench {
namespace {

namespace app = tv::talvovpd;

// Sends standard output to /dev/null for its lifetime.
class QuietStdout {
public:
    // Flushes first, so that text buffered before this point still reaches the real standard
    // output.
    QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    // Flushes before descriptor 1 is put back, so that what the tool left in the stdio buffer goes
    // to /dev/null as well.
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

sim::SimPlatform* install_fresh(const std::filesystem::path& machine,
                                const std::filesystem::path& trace = {}) {
    testsupport::reset_all_state();
    auto backend = sim::load_machine(machine.string(), trace.string());
    // Taken before the move, which leaves `backend` empty.
    sim::SimPlatform* sim = backend.get();
    platform::install(std::move(backend));
    return sim;
}

// The chip of the bench's adapters (examples/bench.toml).
constexpr uint8_t kBenchChip = 0xB3;

// The trace lines of the VPD address register of the bench's adapter (in
// its chip's mirror): reads polling the flag, writes starting transfers; and
// the EEPROM writes that completed.
void count_vpd_accesses(const std::filesystem::path& trace, RunResult& result) {
    char offset[8];
    std::snprintf(offset, sizeof offset, "%04x",
                  tv::chips::find(kBenchChip).mirror_base + tv::regs::kVpdAddress);
    // The spaces on both sides make the match cover the whole offset field, not the start of a
    // longer one.
    const std::string read = std::string("reg.r16 ") + offset + " ";
    const std::string write = std::string("reg.w16 ") + offset + " ";
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, read.size(), read) == 0) ++result.flag_reads;
        if (line.compare(0, write.size(), write) == 0) ++result.transfers;
        if (line.rfind("eeprom.w ", 0) == 0) ++result.eeprom_writes;
    }
}

}  // namespace

RunResult run_tool(const std::filesystem::path& machine, const std::vector<std::string>& args,
                   const std::filesystem::path& trace) {
    // A trace left by an earlier run must not be counted as this one's.
    if (!trace.empty()) std::filesystem::remove(trace);
    sim::SimPlatform* sim = install_fresh(machine, trace);
    RunResult result;
    {
        QuietStdout quiet;
        result.status = testsupport::run_main(args);
    }
    // The figures are read while the machine is still installed, as `sim` does not own it.
    result.sim_ns = sim->now_ns();
    result.asleep_ns = sim->asleep_ns();
    result.loader_ns = sim->loader_started_ns();
    platform::install(nullptr);
    if (!trace.empty()) count_vpd_accesses(trace, result);
    return result;
}

OpenAdapter::OpenAdapter(const std::filesystem::path& machine, int eeprom_size)
    : sim_(install_fresh(machine)) {
    if (!testsupport::open_adapter(0x1F5A, 0x7A20)) {
        // No destructor runs for a constructor that throws, so the library handle is released
        // here.
        mtlib::mtlib_finit(app::state.adapter.mtlib_handle);
        app::state.adapter.mtlib_handle = nullptr;
        throw std::runtime_error("the bench adapter cannot be opened");
    }
    app::state.eeprom.VpdRomSize = eeprom_size;
}

OpenAdapter::~OpenAdapter() {
    // The library is closed while its platform is still installed.
    mtlib::mtlib_finit(app::state.adapter.mtlib_handle);
    app::state.adapter.mtlib_handle = nullptr;
    platform::install(nullptr);
}

void OpenAdapter::open_write_window() {
    // Read first so that the low 24 bits survive the write back: 0xAB123456 becomes 0x00123456.
    uint32_t our_reg2 = 0;
    mtlib::mtlib_in32(app::state.adapter.mtlib_handle, app::state.adapter.PciBase + 0x44,
                      &our_reg2);
    mtlib::mtlib_out8(app::state.adapter.mtlib_handle, app::state.adapter.TstCrlRegAddr, 2);
    mtlib::mtlib_out32(app::state.adapter.mtlib_handle, app::state.adapter.PciBase + 0x44,
                       our_reg2 & 0x00FFFFFF);
}

}  // namespace bench
