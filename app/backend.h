// Chooses the platform backend once, at start: the simulated machine when
// TALVOVPD_SIM names a machine file (TALVOVPD_SIM_TRACE optionally names a
// trace file), the Linux host otherwise.
#pragma once

namespace tv {

// Installs the backend. A machine file that cannot be read or is malformed
// ends the run here: one line "<file>:<line>: <problem>" on standard error
// and exit status 1, before the command line is looked at.
void select_backend();

}  // namespace tv
