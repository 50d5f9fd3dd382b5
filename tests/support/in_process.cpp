/*
 * Drives the tool's modules and the library directly through their shared global state, so a test
 * usually resets that state first, then either opens the adapter or runs a whole command line.
 */
#include "tests/support/in_process.h"

#include <cstdlib>

#include "app/exit.h"
#include "app/getopt.h"
#include "app/mtutil.h"
#include "app/pacing.h"
#include "app/talvovpd.h"
#include "app/vpdutil.h"
#include "mtlib/mtlib.h"

namespace testsupport {

void reset_all_state() {
    tv::talvovpd::reset_state();
    tv::mtutil::reset_state();
    tv::getopt::reset_state();
    tv::vpdutil::reset_state();
    tv::pacing::reset_state();
    mtlib::reset_state();
}

bool open_adapter(uint16_t vendor_id, uint16_t device_id) {
    tv::talvovpd::Adapter& adapter = tv::talvovpd::state.adapter;
    if (mtlib::mtlib_init(&adapter.mtlib_handle) != 0) return false;
    mtlib::mtlib_pci_id ids[2] = {{vendor_id, device_id}, {0, 0}};
    mtlib::mtlib_pci_device* list = nullptr;
    int count = 0;
    // The order matters: the list is handed to the open call only after the query succeeded and
    // counted at least one device.
    bool ok = mtlib::mtlib_get_pci_device_list(adapter.mtlib_handle, ids, &list, &count) == 0 &&
              count >= 1 &&
              mtlib::mtlib_open_pci_device(adapter.mtlib_handle, list, 0, 0,
                                           mtlib::MTLIB_OPEN_NO_PEX_CFG) == 0;
    // Reached on success and failure alike; a list still null is fine for free().
    std::free(list);
    if (ok) tv::talvovpd::prepare_adapter(adapter);
    return ok;
}

int run_main(std::vector<std::string> args) {
    args.insert(args.begin(), "talvovpd");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so the program name had to be inserted before
    // they were taken.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    tv::ExitHandler previous = tv::set_exit_handler(tv::throw_program_exit);
    // Stays -1 when main returns without a ProgramExit.
    int status = -1;
    try {
        tv::talvovpd::main(static_cast<int>(args.size()), argv.data());
    } catch (const tv::ProgramExit& ending) {
        status = ending.status;
    }
    tv::set_exit_handler(previous);
    return status;
}

}  // namespace testsupport
