// Keeping kernel drivers off an adapter while the tool works on it.
//
// The kernel binds a driver to a PCI function (modprobe, hotplug, udev, an
// "echo ... > bind") only when the function's `driver_override` file is empty
// or names that driver. Once a function is claimed, hold() saves what the file
// holds and writes kOverrideName there, a name no driver has; restore() puts
// the saved text back ("\n" clears an override that read "(null)"). A file
// that already holds kOverrideName was left by a run that was killed; it is
// taken as empty, so that the restore clears it.
//
// The saved texts live in a fixed table of plain memory, so that
// restore_all() may run in an atexit handler or a signal handler: it calls
// only open, write and close, and it is idempotent (a slot is given up once
// its text is back; a second call, or a call racing a restore of the same
// slot, writes the same text again at most).
//
// A run that ends by a signal's default action skips every close. At the
// first hold, SIGPIPE (the tool's quiet end when the reader of its output
// went away), SIGABRT (an assertion), SIGSEGV and SIGBUS (faults), SIGALRM,
// SIGUSR1 and SIGUSR2 get a one-shot handler, where they still have their
// default action, that puts the overrides back and then lets the signal end
// the process as it would have (same signal, same status). SIGKILL cannot be
// caught: an override left by a killed run is cleared by the next run on the
// adapter (see above). A restore whose write fails says so on standard error
// with the command that clears the file.
//
// Drivers that were bound before the claim stay bound: the override does not
// unbind; the backend refuses such a function before it writes anything.
#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/diagnostics.h"
#include "platform/linux/sysfs_device.h"

namespace linux_host {

inline constexpr const char* kOverrideName = "talvovpd";

// Saves and replaces the override of `device`. A failure (no such file on an
// old kernel, a refused write) is explained once, leaves the function as it
// was and returns false; true when the override is held.
bool hold_driver_override(const SysfsDevice& device, Diagnostics& diagnostics);
// Puts back the override of the function at bus_devfn, if it is held.
void restore_driver_override(uint16_t bus_devfn);
// Puts back every held override. Async-signal-safe and idempotent.
void restore_all_driver_overrides() noexcept;

}  // namespace linux_host
