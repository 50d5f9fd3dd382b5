// The tool run in the test's own process: one reset of every module's state,
// the adapter opened and prepared as DoIt does it, and main called with a
// command line. Unit fixtures, the long run and the benchmark share these, so
// they run the production set-up and flow rather than a copy of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Restores the state of the tool's modules (talvovpd's run state assigned
// afresh, the console of mtutil, getopt, the transfer times and sleep
// lateness learned by vpdutil and pacing) and of the library to their
// program-start values. The installed backend and the exit handler are left
// as they are.
void reset_all_state();

// Initialises the library into tv::talvovpd::state.adapter, opens the first
// function with these IDs on the installed backend as DoIt opens it, and runs
// the tool's adapter preparation (PciBase, TstCrlRegAddr, mac_num). False when
// any of it fails; the library then stays initialised for the caller to close.
bool open_adapter(uint16_t vendor_id, uint16_t device_id);

// Calls the tool's main with `args` (argv[0] is added) on the installed
// backend and returns the exit status it ended with. Standard output is not
// redirected.
int run_main(std::vector<std::string> args);

}  // namespace testsupport
