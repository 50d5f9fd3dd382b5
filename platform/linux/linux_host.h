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
// diagnostics.h): to the tool's line writer once it set one
// (set_line_writer), so that a line never lands inside a status line.
//
// Verbose mode (set_verbose, the tool's -v) lists the functions a search
// leaves out (see pci_bios.h). restore_host_state puts back the
// driver_override of every claimed function; it is async-signal-safe and
// idempotent, and the backend's release and destruction do the same.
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
};

std::unique_ptr<platform::Platform> make(const Options& options);
std::unique_ptr<platform::Platform> make(const std::string& sysfs_root = "/sys");

}  // namespace linux_host
