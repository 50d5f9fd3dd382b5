/*
 * Turns port accesses into pread and pwrite calls on sysfs resource files. Both read and write go
 * through usable, which picks the claimed function and BAR holding the port and has open_window
 * open its file on first use. windows_ keeps the outcome, a descriptor or a refusal, until release
 * drops the function's entries. Failures are reported through diag_ and not returned to the
 * caller.
 */
#include "platform/linux/port_io.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/linux/host_access.h"

namespace linux_host {

PortIo::PortIo(PciBus& bus, DeviceClaims& claims, Diagnostics& diagnostics)
    : bus_(bus), claims_(claims), diag_(diagnostics) {}

PortIo::~PortIo() {
    for (auto& [key, w] : windows_)
        if (w.fd >= 0) close(w.fd);
}

// One function can have a window per BAR, so the whole map is walked. erase already yields the
// next iterator, so only the other branch advances.
void PortIo::release(uint16_t bus_devfn) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->first.first != bus_devfn) {
            ++it;
            continue;
        }
        if (it->second.fd >= 0) close(it->second.fd);
        it = windows_.erase(it);
    }
}

// The access must fit the BAR as a whole: with a BAR at E000h..E0FFh, four bytes at E0FCh pass,
// but at E0FDh they do not.
PortIo::Window* PortIo::usable(uint16_t port, int width) {
    for (uint16_t bus_devfn : claims_.held()) {
        PciFunction* f = bus_.find(bus_devfn);
        if (f == nullptr) continue;
        for (int bar = 0; bar < kBarCount; ++bar) {
            const Resource& r = f->sysfs.resources[static_cast<size_t>(bar)];
            if (!r.is_io() || !r.contains(port, static_cast<uint64_t>(width))) continue;
            if (!claims_.usable(bus_devfn)) return nullptr;  // explained when it stopped
            // try_emplace leaves an existing entry alone, so its descriptor or refusal survives.
            // The entry points into the PciFunction, which must stay in place until the entry is
            // erased.
            auto [it, added] =
                windows_.try_emplace(Key{bus_devfn, bar}, Window{&f->sysfs, bar, r.start});
            return open_window(it->second) ? &it->second : nullptr;
        }
    }
    diag_.once("port", format("port %04x is outside the I/O windows of the open adapter; such "
                              "ports are not touched (reads give all ones, writes are dropped)",
                              port) +
                           windowless_hint());
    return nullptr;
}

// An adapter whose I/O BAR register still holds an address while the kernel
// gave it no window (unset, disabled, or none at all) cannot be run
// I/O-mapped on this host.
std::string PortIo::windowless_hint() {
    std::string hint;
    for (uint16_t bus_devfn : claims_.held()) {
        const PciFunction* f = bus_.find(bus_devfn);
        if (f == nullptr) continue;
        bool window = false;
        for (int bar = 0; bar < kBarCount; ++bar)
            window = window || f->sysfs.resources[static_cast<size_t>(bar)].is_io();
        if (!window)
            hint += format("; the kernel assigned %s no I/O window, run it without -m",
                           f->sysfs.name.c_str());
    }
    return hint;
}

// The driver and power checks run only before the first open. A refusal sticks, so later accesses
// fail quickly until release removes the entry.
bool PortIo::open_window(Window& w) {
    if (w.fd >= 0) return true;
    if (w.refused) return false;
    if (auto driver = bound_driver(*w.device)) {
        w.refused = true;
        diag_.once("driver:" + w.device->name,
                   driver_bound_text(*w.device, *driver, bus_.sysfs_root()));
        return false;
    }
    if (auto problem = power_state_problem(*w.device); !problem.empty()) {
        w.refused = true;
        diag_.once("power:" + w.device->name, problem);
        return false;
    }
    w.fd = open(w.device->resource_file(w.bar).c_str(), O_RDWR | O_CLOEXEC);
    if (w.fd >= 0) return true;
    w.refused = true;
    explain_failure(w, "open");
    return false;
}

void PortIo::explain_failure(const Window& w, const char* what) {
    // Saved first, because building the path and the text may change errno.
    int error = errno;
    auto path = w.device->resource_file(w.bar);
    diag_.once("portio:" + path.string(), format("cannot %s %s for port access: %s", what,
                                                 path.c_str(), std::strerror(error)) +
                                              permission_hint(bus_.sysfs_root(), error));
}

void PortIo::read(uint16_t port, int width, uint32_t& value) {
    // All ones of the asked width, set before any early return: width 1 shifts by 24 and gives
    // FFh, width 4 shifts by 0. A width of 0 would shift by 32, which is undefined.
    value = 0xFFFFFFFFu >> (32 - 8 * width);
    Window* w = usable(port, width);
    if (!w) return;
    uint8_t bytes[4] = {0, 0, 0, 0};
    auto n = pread(w->fd, bytes, static_cast<size_t>(width), static_cast<off_t>(port - w->start));
    if (n != width) {
        explain_failure(*w, "read");
        return;
    }
    // The bytes past the width are still zero, so a narrow read comes back zero-extended.
    std::memcpy(&value, bytes, 4);
}

void PortIo::write(uint16_t port, int width, uint32_t value) {
    Window* w = usable(port, width);
    if (!w) return;
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    auto n = pwrite(w->fd, bytes, static_cast<size_t>(width), static_cast<off_t>(port - w->start));
    if (n != width) explain_failure(*w, "write");
}

}  // namespace linux_host
