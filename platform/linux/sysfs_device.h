// A PCI function as sysfs shows it: its directory under bus/pci/devices, its
// address and its resource table, and the kernel driver bound to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/resource_table.h"

namespace linux_host {

struct SysfsDevice {
    std::string name;  // "0000:01:00.0"
    std::filesystem::path dir;
    uint16_t bus_devfn = 0;  // bus << 8 | device << 3 | function
    std::vector<Resource> resources;

    // Path of the sysfs file that reaches BAR `index`.
    std::filesystem::path resource_file(int index) const;
};

// "DDDD:BB:DD.F", the kernel's name of a function.
std::string device_name(int domain, int bus, int device, int function);

// Name of the kernel driver bound to the function (its `driver` link), or
// nothing when the function is free. Looked at afresh on every call.
std::optional<std::string> bound_driver(const SysfsDevice& device);

// The line that explains a refusal because of a bound driver, with the
// command that unbinds it, worded so that it can be pasted into the shell of
// a user who is not root ("echo NAME | sudo tee .../unbind").
std::string driver_bound_text(const SysfsDevice& device, const std::string& driver,
                              const std::string& sysfs_root);

// The function's power state as its `power_state` file names it ("D0",
// "D3hot", ...); empty when the kernel has no such file.
std::string power_state(const SysfsDevice& device);

// The line that explains a refusal because the function is not in D0 (its
// registers do not answer there), or empty when it is in D0 or the state is
// not known.
std::string power_state_problem(const SysfsDevice& device);

}  // namespace linux_host
