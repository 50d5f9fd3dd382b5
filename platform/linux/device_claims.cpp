#include "platform/linux/device_claims.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace linux_host {

DeviceClaims::~DeviceClaims() {
    for (const auto& [bus_devfn, fd] : held_) ::close(fd);
}

bool DeviceClaims::claim(const PciFunction& function, std::string& why) {
    const uint16_t key = function.sysfs.bus_devfn;
    if (held_.count(key) != 0) return true;
    int fd = ::open((function.sysfs.dir / "config").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        why = "adapter " + function.sysfs.name +
              " is in use by another run of the tool (its configuration file is locked)";
        return false;
    }
    held_[key] = fd;
    return true;
}

void DeviceClaims::release(uint16_t bus_devfn) {
    auto it = held_.find(bus_devfn);
    if (it == held_.end()) return;
    ::close(it->second);
    held_.erase(it);
}

}  // namespace linux_host
