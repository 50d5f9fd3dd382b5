// A simulated adapter opened in-process and prepared by the tool's own
// adapter preparation, for unit tests of the EEPROM steps.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/exit.h"
#include "app/getopt.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "mtlib/mtlib.h"
#include "platform/sim/sim.h"
#include "tests/support/in_process.h"
#include "tests/support/machine_builder.h"

namespace testsupport {

class SimAdapterTest : public testing::Test {
protected:
    TempDir dir;
    sim::SimPlatform* machine = nullptr;
    // The parts of the tool's run state the steps under test work on.
    tv::talvovpd::Adapter& adapter = tv::talvovpd::state.adapter;
    tv::talvovpd::Eeprom& rom = tv::talvovpd::state.eeprom;
    tv::ExitHandler old_handler_ = nullptr;

    void SetUp() override {
        reset_all_state();
        old_handler_ = tv::set_exit_handler(tv::throw_program_exit);
    }
    void TearDown() override {
        if (adapter.mtlib_handle != nullptr) mtlib::mtlib_finit(adapter.mtlib_handle);
        adapter.mtlib_handle = nullptr;
        tv::set_exit_handler(old_handler_);
    }

    // Writes the machine file, installs the machine and opens its first
    // adapter as the tool does.
    void open(const AdapterSpec& spec, const std::vector<uint8_t>& image = {},
              const HostSpec& host = {}) {
        if (!image.empty()) write_file(dir / "board1.eeprom", image);
        auto path = write_machine(dir.path(), host, {spec});
        auto backend = sim::load_machine(path.string(), (dir / "trace.txt").string());
        machine = backend.get();
        platform::install(std::move(backend));
        ASSERT_TRUE(open_adapter(spec.vendor_id, spec.device_id));
    }

    std::vector<uint8_t> eeprom() { return read_file(dir / "board1.eeprom"); }

    uint32_t our_reg2() {
        uint32_t v = 0;
        mtlib::mtlib_in32(adapter.mtlib_handle, adapter.PciBase + 0x44, &v);
        return v;
    }

    // Runs `step`; returns the exit status it ended with, or -1 when it returned.
    template <typename F>
    int exit_status_of(F step) {
        try {
            step();
        } catch (const tv::ProgramExit& e) {
            return e.status;
        }
        return -1;
    }
};

// A pseudo-random image (deterministic), so restores are visible byte for byte.
inline std::vector<uint8_t> pattern_image(size_t size, uint32_t seed = 7) {
    std::vector<uint8_t> image(size);
    for (auto& b : image) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return image;
}

}  // namespace testsupport
