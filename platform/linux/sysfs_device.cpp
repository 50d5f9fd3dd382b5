#include "platform/linux/sysfs_device.h"

#include <fstream>
#include <system_error>

#include "platform/linux/diagnostics.h"

namespace linux_host {

std::filesystem::path SysfsDevice::resource_file(int index) const {
    return dir / ("resource" + std::to_string(index));
}

std::string device_name(int domain, int bus, int device, int function) {
    return format("%04x:%02x:%02x.%d", domain, bus, device, function);
}

std::optional<std::string> bound_driver(const SysfsDevice& device) {
    std::error_code ec;
    auto link = device.dir / "driver";
    // Anything at that place counts as bound: refusing a free device is
    // harmless, writing to a bound one is not.
    if (!std::filesystem::exists(std::filesystem::symlink_status(link, ec))) return {};
    auto target = std::filesystem::read_symlink(link, ec);
    std::string name = ec ? std::string() : target.filename().string();
    return name.empty() ? std::string("(unknown)") : name;
}

std::string driver_bound_text(const SysfsDevice& device, const std::string& driver,
                              const std::string& sysfs_root) {
    return format(
        "%s is in use by the kernel driver %s; unbind it first: echo %s | sudo tee "
        "%s/bus/pci/drivers/%s/unbind",
        device.name.c_str(), driver.c_str(), device.name.c_str(), sysfs_root.c_str(),
        driver.c_str());
}

std::string power_state(const SysfsDevice& device) {
    std::ifstream in(device.dir / "power_state");
    std::string state;
    in >> state;
    return state;
}

// "unknown" and "error" are what the kernel shows when it cannot tell; the
// tool then goes on and the registers answer or not.
std::string power_state_problem(const SysfsDevice& device) {
    std::string state = power_state(device);
    if (state.empty() || state == "D0" || state == "unknown" || state == "error") return {};
    return format(
        "%s is in power state %s, not D0: its registers do not answer until it is woken "
        "(echo on | sudo tee %s/power/control, or bind and unbind its driver)",
        device.name.c_str(), state.c_str(), device.dir.c_str());
}

}  // namespace linux_host
