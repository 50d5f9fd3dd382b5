// The Linux host backend: the platform services on a real PC, as root.
//
//   PCI BIOS       the PCI access library's sysfs method on <root>/bus/pci;
//                  only PCI domain 0 is visible (see pci_bios.h)
//   memory         PROT_NONE reservations; physical pages only inside a
//                  memory BAR of a function without a kernel driver, through
//                  its sysfs resource file (see bar_mapper.h)
//   ports          only inside an I/O BAR of such a function, through its
//                  sysfs resource file (see port_io.h)
//   time           the monotonic clock (see host_clock.h)
//   host questions answered as plain DOS: INT 2Fh 1600h gives AL 00h,
//                  4680h gives AL 80h, INT 21h 3306h gives BX 0007h, so the
//                  Windows check lets a Linux host through
//
// What the host lacks (root, a sysfs PCI tree, a kernel without lockdown,
// readable configuration space) makes the presence call fail after one line
// on stderr that names it. Nothing is written to a function that a kernel
// driver is bound to.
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
    // Nanosecond clock for the ticks; empty: CLOCK_MONOTONIC.
    HostClock::Source clock;
};

std::unique_ptr<platform::Platform> make(const Options& options);
std::unique_ptr<platform::Platform> make(const std::string& sysfs_root = "/sys");

}  // namespace linux_host
