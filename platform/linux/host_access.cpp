/*
 * Decides whether the host lets the tool reach PCI, and words the reason when it does not. The
 * checks stop at the first problem, so the caller gets one text or an empty string. A lockdown
 * file that cannot be opened passes its check; permission_hint() can then add the likely cause to
 * a later EPERM refusal.
 */
#include "platform/linux/host_access.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace linux_host {

std::string active_lockdown(const std::string& text) {
    auto open = text.find('[');
    auto close = text.find(']', open);
    // "none [integrity] confidentiality" has its brackets at 5 and 15, so the 9 characters from 6
    // on come back. Without a '[' the second search starts at npos and fails as well.
    if (open == std::string::npos || close == std::string::npos) return {};
    return text.substr(open + 1, close - open - 1);
}

namespace {

std::string security_dir(const std::string& sysfs_root) {
    return sysfs_root + "/kernel/security";
}

// Lockdown cannot be lifted from the kernel command line (lockdown= takes only
// "integrity" and "confidentiality"); it comes from Secure Boot or from the
// kernel's build.
std::string lockdown_problem(const std::string& sysfs_root) {
    std::ifstream in(security_dir(sysfs_root) + "/lockdown");
    if (!in) return {};  // no lockdown support, or securityfs not mounted
    std::ostringstream text;
    text << in.rdbuf();
    std::string mode = active_lockdown(text.str());
    if (mode.empty() || mode == "none") return {};
    return "the kernel is in lockdown mode (" + mode +
           "), which forbids user-space access to PCI devices, and lockdown cannot be lifted "
           "while it runs; start the machine with Secure Boot off in the firmware set-up and "
           "without lockdown= on the kernel command line (a kernel built to force lockdown "
           "needs another kernel), or work on the simulated machine (TALVOVPD_SIM)";
}

// securityfs is mounted when its directory has entries.
bool securityfs_unmounted(const std::string& sysfs_root) {
    std::error_code ec;
    auto dir = security_dir(sysfs_root);
    // The error_code overloads report a file system error instead of throwing; a missing or
    // unreadable directory gives false, so no mount advice follows.
    return std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec) && !ec;
}

}  // namespace

std::string host_access_problem(const std::string& sysfs_root, uid_t euid, uint64_t capabilities) {
    std::error_code ec;
    std::string devices = sysfs_root + "/bus/pci/devices";
    if (!std::filesystem::is_directory(devices, ec))
        return "no PCI device tree at " + devices + " (is sysfs mounted?)";
    if (euid != 0)
        return "not running as root: PCI configuration space and adapter registers can only "
               "be reached by root (run the tool with sudo)";
    if ((capabilities & kCapSysAdmin) == 0)
        return "running as root without the CAP_SYS_ADMIN capability (a container or a reduced "
               "capability set): the kernel then gives only 64 bytes of configuration space; "
               "run the tool as root with its full capabilities";
    return lockdown_problem(sysfs_root);
}

uint64_t effective_capabilities() {
    std::ifstream in("/proc/self/status");
    std::string line;
    // A line of "CapEff:", a tab and 0000000000200000 parses as hexadecimal to 1 << 21, the bit
    // kCapSysAdmin tests; strtoull skips the tab itself.
    while (std::getline(in, line))
        if (line.rfind("CapEff:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
    // With all bits set the capability check passes, so an unreadable status file does not by
    // itself stop the run.
    return ~uint64_t{0};
}

std::string permission_hint(const std::string& sysfs_root, int error) {
    if (error != EPERM || !securityfs_unmounted(sysfs_root)) return {};
    return " (the kernel may be in lockdown mode: securityfs is not mounted at " +
           security_dir(sysfs_root) +
           ", so the mode cannot be read; mount it with: sudo mount -t securityfs securityfs " +
           security_dir(sysfs_root) + ")";
}

}  // namespace linux_host
