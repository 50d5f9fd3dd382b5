// What the host must offer before the backend touches PCI at all: a sysfs
// PCI tree, root rights with CAP_SYS_ADMIN and a kernel that allows
// user-space PCI access (no lockdown).
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace linux_host {

// Bit of CAP_SYS_ADMIN in a capability set (CapEff of /proc/<pid>/status).
inline constexpr uint64_t kCapSysAdmin = uint64_t{1} << 21;

// Empty when the host is fit; otherwise the reason, worded for the
// technician. `euid` is the effective user and `capabilities` the effective
// capability set the checks assume.
std::string host_access_problem(const std::string& sysfs_root, uid_t euid, uint64_t capabilities);

// The process's effective capability set; all bits when it cannot be read.
uint64_t effective_capabilities();

// The active mode of the kernel lockdown file's text ("none [integrity]
// confidentiality" gives "integrity"); empty when no mode is marked.
std::string active_lockdown(const std::string& text);

// A text to append to a refusal with `error` (errno) from a resource file:
// for EPERM, that the kernel's lockdown mode could not be read when
// securityfs is not mounted; otherwise empty.
std::string permission_hint(const std::string& sysfs_root, int error);

}  // namespace linux_host
