// The Linux host backend: the platform services on a real PC, as root.
//
//   PCI BIOS       the PCI access library's sysfs method on <root>/bus/pci;
//                  only PCI domain 0 is visible (see pci_bios.h)
//   claims         the function the library opens is locked for the run,
//                  kernel drivers are kept off it through its
//                  driver_override (see device_claims.h, driver_override.h)
//   memory         PROT_NONE reservations; physical pages only of a memory
//                  BAR of the claimed function, chosen by BAR index, through
//                  its sysfs resource file; read-only of a function a search
//                  returned but the library has not claimed (see bar_mapper.h)
//   ports          only inside the I/O BAR of the claimed function, through
//                  its sysfs resource file (see port_io.h)
//   time           the monotonic clock (see host_clock.h)
//   host questions answered as plain DOS: INT 2Fh 1600h gives AL 00h,
//                  4680h gives AL 80h, INT 21h 3306h gives BX 0007h, so the
//                  Windows check lets a Linux host through
//
// What the host lacks (root, a sysfs PCI tree, a kernel without lockdown,
// readable configuration space) makes the presence call fail after one line
// on stderr that names it. Nothing is written to a function that a kernel
// driver is bound to, nor to one the library has not claimed.
//
// Every line of the backend goes through Diagnostics::line (see
// diagnostics.h; set_default_sink routes the lines of a backend made without
// a sink of its own).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "mtlib/platform.h"
#include "platform/linux/diagnostics.h"
#include "platform/linux/host_clock.h"

namespace linux_host {

struct Options {
    // Where sysfs is mounted; the PCI tree is <sysfs_root>/bus/pci.
    std::string sysfs_root = "/sys";
    // The effective user the root check assumes; empty: the process's own.
    std::optional<uid_t> effective_uid;
    // Receives the diagnostic lines; empty: standard error.
    Diagnostics::Sink diagnostics;
    // The effective capability set the checks assume; empty: the process's
    // own when effective_uid is empty too, else every capability (a test
    // that names a user names a full one).
    std::optional<uint64_t> capabilities;
    // Nanosecond clock for the ticks; empty: CLOCK_MONOTONIC.
    HostClock::Source clock;
    // Lists the functions a search leaves out (see pci_bios.h); empty: what
    // set_verbose last said.
    std::optional<bool> verbose;
};

std::unique_ptr<platform::Platform> make(const Options& options);
std::unique_ptr<platform::Platform> make(const std::string& sysfs_root = "/sys");

// Verbose mode (the tool's -v) for backends made without Options::verbose;
// takes effect for searches made after the call.
void set_verbose(bool verbose);

// Puts back what the backend changed outside the process for the run: the
// driver_override of every claimed function. Release and the backend's
// destruction do this themselves; this is for the paths that skip them.
// Async-signal-safe and idempotent: it may run in a signal handler or an
// atexit handler, also after or during a normal release.
void restore_host_state() noexcept;

}  // namespace linux_host
