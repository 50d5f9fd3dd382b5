/*
 * Records claimed functions in a map by bus/devfn word, where the open descriptor carries the
 * lock: closing it, in release() or the destructor, ends the exclusive hold.
 */
#include "platform/linux/device_claims.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace linux_host {

DeviceClaims::~DeviceClaims() {
    for (const auto& [bus_devfn, claim] : held_)
        if (claim.lock_fd >= 0) ::close(claim.lock_fd);
}

bool DeviceClaims::claim(const PciFunction& function, std::string& why) {
    const uint16_t key = function.sysfs.bus_devfn;
    // Claiming again succeeds without a second lock and leaves a stopped claim stopped; release()
    // must come first to clear that.
    if (held_.count(key) != 0) return true;
    int fd = ::open((function.sysfs.dir / "config").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        why = "adapter " + function.sysfs.name +
              " is in use by another run of the tool (its configuration file is locked)";
        return false;
    }
    // fd is -1 here when the open failed; the claim still counts, and release() and the destructor
    // then skip the close.
    held_[key] = Claim{fd, false};
    return true;
}

void DeviceClaims::release(uint16_t bus_devfn) {
    auto it = held_.find(bus_devfn);
    if (it == held_.end()) return;
    if (it->second.lock_fd >= 0) ::close(it->second.lock_fd);
    held_.erase(it);
}

bool DeviceClaims::usable(uint16_t bus_devfn) const {
    auto it = held_.find(bus_devfn);
    return it != held_.end() && !it->second.stopped;
}

void DeviceClaims::stop(uint16_t bus_devfn) {
    auto it = held_.find(bus_devfn);
    if (it != held_.end()) it->second.stopped = true;
}

std::vector<uint16_t> DeviceClaims::held() const {
    std::vector<uint16_t> out;
    for (const auto& [bus_devfn, claim] : held_) out.push_back(bus_devfn);
    return out;
}

}  // namespace linux_host
