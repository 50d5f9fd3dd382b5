#include "platform/linux/host_access.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace linux_host {

std::string active_lockdown(const std::string& text) {
    auto open = text.find('[');
    auto close = text.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return {};
    return text.substr(open + 1, close - open - 1);
}

namespace {

std::string lockdown_problem(const std::string& sysfs_root) {
    std::ifstream in(sysfs_root + "/kernel/security/lockdown");
    if (!in) return {};  // no lockdown support, or securityfs not mounted
    std::ostringstream text;
    text << in.rdbuf();
    std::string mode = active_lockdown(text.str());
    if (mode.empty() || mode == "none") return {};
    return "the kernel is in lockdown mode (" + mode +
           "), which forbids user-space access to PCI devices; boot without lockdown "
           "(Secure Boot off or lockdown=none) to use the tool";
}

}  // namespace

std::string host_access_problem(const std::string& sysfs_root, uid_t euid) {
    std::error_code ec;
    std::string devices = sysfs_root + "/bus/pci/devices";
    if (!std::filesystem::is_directory(devices, ec))
        return "no PCI device tree at " + devices + " (is sysfs mounted?)";
    if (euid != 0)
        return "not running as root: PCI configuration space and adapter registers can only "
               "be reached by root (run the tool with sudo)";
    return lockdown_problem(sysfs_root);
}

}  // namespace linux_host
