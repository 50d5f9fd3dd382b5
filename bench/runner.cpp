#include "bench/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "app/exit.h"
#include "app/getopt.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "mtlib/mtlib.h"
#include "platform/sim/sim.h"

namespace bench {
namespace {

namespace app = tv::talvovpd;

// Sends standard output to /dev/null for its lifetime.
class QuietStdout {
public:
    QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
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

sim::SimPlatform* install_fresh(const std::filesystem::path& machine) {
    app::reset_state();
    tv::mtutil::reset_state();
    tv::getopt::reset_state();
    mtlib::reset_state();
    tv::set_exit_handler(tv::throw_program_exit);
    auto backend = sim::load_machine(machine.string(), "");
    sim::SimPlatform* sim = backend.get();
    platform::install(std::move(backend));
    return sim;
}

void run_command_line(std::vector<std::string> args) {
    args.insert(args.begin(), "talvovpd");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    app::parse_options(static_cast<int>(args.size()), argv.data());
    int rc = mtlib::mtlib_init(&app::mtlib_handle);
    if (rc != 0) app::Error("Initialize manufacturing tool library failed\n", rc);
    app::DoIt();
    if (app::mtlib_handle != nullptr) mtlib::mtlib_finit(app::mtlib_handle);
}

}  // namespace

RunResult run_tool(const std::filesystem::path& machine, const std::vector<std::string>& args) {
    sim::SimPlatform* sim = install_fresh(machine);
    RunResult result;
    {
        QuietStdout quiet;
        try {
            run_command_line(args);
        } catch (const tv::ProgramExit& e) {
            result.status = e.status;
        }
    }
    result.sim_ns = sim->now_ns();
    platform::install(nullptr);
    return result;
}

OpenAdapter::OpenAdapter(const std::filesystem::path& machine, int eeprom_size) {
    install_fresh(machine);
    mtlib::mtlib_pci_id ids[2] = {{0x1F5A, 0x7A20}, {0, 0}};
    mtlib::mtlib_pci_device* list = nullptr;
    int count = 0;
    if (mtlib::mtlib_init(&app::mtlib_handle) != 0 ||
        mtlib::mtlib_get_pci_device_list(app::mtlib_handle, ids, &list, &count) != 0 ||
        count != 1 ||
        mtlib::mtlib_open_pci_device(app::mtlib_handle, list, 0, 0, mtlib::MTLIB_OPEN_NO_PEX_CFG)) {
        std::free(list);
        throw std::runtime_error("the bench adapter cannot be opened");
    }
    std::free(list);
    uint8_t chip_id = 0;
    mtlib::mtlib_in8(app::mtlib_handle, 0x11B, &chip_id);
    app::PciBase = chip_id > 0xB2 ? 0x1C00 : 0x0380;
    app::TstCrlRegAddr = 0x0158;
    app::VpdRomSize = eeprom_size;
}

OpenAdapter::~OpenAdapter() {
    mtlib::mtlib_finit(app::mtlib_handle);
    app::mtlib_handle = nullptr;
    platform::install(nullptr);
}

void OpenAdapter::open_write_window() {
    uint32_t our_reg2 = 0;
    mtlib::mtlib_in32(app::mtlib_handle, app::PciBase + 0x44, &our_reg2);
    mtlib::mtlib_out8(app::mtlib_handle, app::TstCrlRegAddr, 2);
    mtlib::mtlib_out32(app::mtlib_handle, app::PciBase + 0x44, our_reg2 & 0x00FFFFFF);
}

}  // namespace bench
