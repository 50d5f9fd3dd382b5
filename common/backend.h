// Chooses the platform backend once, at start: the simulated machine when
// TALVOVPD_SIM names a machine file (TALVOVPD_SIM_TRACE optionally names a
// trace file), the Linux host otherwise.
#pragma once

#include <optional>
#include <string>

namespace tv {

// Installs the backend. A machine file that cannot be read or is malformed
// installs nothing and returns its one line "<file>:<line>: <problem>"; the
// program writes it on standard error and ends with exit status 1, before
// the command line is looked at.
std::optional<std::string> select_backend();

}  // namespace tv
