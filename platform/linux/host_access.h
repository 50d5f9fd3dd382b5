// What the host must offer before the backend touches PCI at all: a sysfs
// PCI tree, root rights and a kernel that allows user-space PCI access.
#pragma once

#include <string>

#include <sys/types.h>

namespace linux_host {

// Empty when the host is fit; otherwise the reason, worded for the
// technician. `euid` is the effective user the checks assume.
std::string host_access_problem(const std::string& sysfs_root, uid_t euid);

// The active mode of the kernel lockdown file's text ("none [integrity]
// confidentiality" gives "integrity"); empty when no mode is marked.
std::string active_lockdown(const std::string& text);

}  // namespace linux_host
