#include "platform/linux/pci_bios.h"

#include <algorithm>

#include "platform/linux/host_access.h"

namespace linux_host {
namespace {

constexpr platform::BiosStatus fail(uint8_t ah) {
    return {true, ah};
}

constexpr int kConfigSize = 256;
constexpr uint16_t kFirstBar = 0x10;

bool any_readable(const std::vector<PciFunction>& functions) {
    return std::any_of(functions.begin(), functions.end(),
                       [](const PciFunction& f) { return f.readable > 0; });
}

std::string with_reason(const std::string& text, const std::string& reason) {
    return reason.empty() ? text : text + " (" + reason + ")";
}

// The host reaches ports only through the kernel's I/O resource of the BAR,
// which stays where the kernel put it whatever the BAR register says.
std::string io_move_text(const std::string& name, uint32_t address, const Resource& r) {
    std::string text = format(
        "moving the I/O window of %s to %04x is refused: ports are reached "
        "only where the kernel placed the window",
        name.c_str(), address);
    if (!r.is_io()) return text + ", and it placed none; leave out -i and -m";
    return text + format(" (%04x); leave out -i, or give -i %04x", static_cast<unsigned>(r.start),
                         static_cast<unsigned>(r.start));
}

}  // namespace

PciBios::PciBios(PciBus& bus, Diagnostics& diagnostics, uid_t euid)
    : bus_(bus), diag_(diagnostics), euid_(euid) {}

bool PciBios::check_host() {
    if (checked_) return usable_;
    checked_ = true;
    if (auto problem = host_access_problem(bus_.sysfs_root(), euid_); !problem.empty()) {
        diag_.line(problem);
        return false;
    }
    if (!bus_.scan()) {
        diag_.line(with_reason("cannot list the PCI devices under " + bus_.devices_path(),
                               bus_.scan_error()));
        return false;
    }
    const auto& functions = bus_.functions();
    if (functions.empty()) {
        diag_.line("no PCI functions of domain 0000 under " + bus_.devices_path());
        return false;
    }
    if (!any_readable(functions)) {
        diag_.line(with_reason(
            "cannot read PCI configuration space of any function, " + functions.front().sysfs.name,
            functions.front().read_problem));
        return false;
    }
    report_partial_reads();
    usable_ = true;
    return true;
}

void PciBios::report_partial_reads() {
    for (const auto& f : bus_.functions()) {
        if (f.readable == kConfigSize) continue;
        std::string text =
            f.readable == 0
                ? "cannot read the configuration space of " + f.sysfs.name
                : format(
                      "only the first %d of 256 bytes of configuration space of %s can be "
                      "read; accesses beyond them fail",
                      f.readable, f.sysfs.name.c_str());
        diag_.line(with_reason(text, f.read_problem));
    }
}

platform::BiosStatus PciBios::present(uint32_t& edx) {
    if (!check_host()) return fail(kFuncNotSupported);
    edx = kPciSignature;
    return platform::kBiosOk;
}

platform::BiosStatus PciBios::find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                                          uint16_t& bus_devfn) {
    if (!check_host()) return fail(kFuncNotSupported);
    if (vendor_id == 0xFFFF) return fail(kBadVendorId);
    for (const auto& f : bus_.foreign())
        if (f.vendor_id == vendor_id && f.device_id == device_id)
            diag_.once("domain:" + f.name,
                       format("%s (%04x:%04x) is in PCI domain %.4s, which the tool cannot "
                              "address; only domain 0000 is visible",
                              f.name.c_str(), vendor_id, device_id, f.name.c_str()));
    int seen = 0;
    for (const auto& f : bus_.functions()) {
        if (f.vendor_id != vendor_id || f.device_id != device_id) continue;
        if (seen++ == index) {
            bus_devfn = f.sysfs.bus_devfn;
            return platform::kBiosOk;
        }
    }
    return fail(kDeviceNotFound);
}

bool PciBios::bad_register(uint16_t offset, int width) const {
    return (offset & (width - 1)) != 0 || offset + width > kConfigSize;
}

platform::BiosStatus PciBios::read_config(uint16_t bus_devfn, uint16_t offset, int width,
                                          uint16_t& value) {
    if (!check_host()) return fail(kFuncNotSupported);
    PciFunction* f = bus_.find(bus_devfn);
    if (!f) return fail(kDeviceNotFound);
    if (bad_register(offset, width)) return fail(kBadRegisterNumber);
    uint8_t bytes[2] = {0, 0};
    if (!bus_.read_config(*f, offset, bytes, width)) return fail(kBadRegisterNumber);
    value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return platform::kBiosOk;
}

platform::BiosStatus PciBios::write_config(uint16_t bus_devfn, uint16_t offset, int width,
                                           uint16_t value) {
    if (!check_host()) return fail(kFuncNotSupported);
    PciFunction* f = bus_.find(bus_devfn);
    if (!f) return fail(kDeviceNotFound);
    if (bad_register(offset, width)) return fail(kBadRegisterNumber);
    if (auto driver = bound_driver(f->sysfs)) {
        diag_.once("driver:" + f->sysfs.name,
                   driver_bound_text(f->sysfs, *driver, bus_.sysfs_root()));
        return fail(kSetFailed);
    }
    if (moves_io_bar(*f, offset, width, value)) return fail(kSetFailed);
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    if (!bus_.write_config(*f, offset, bytes, width)) {
        diag_.once("cfgwrite:" + f->sysfs.name,
                   with_reason("writing configuration space of " + f->sysfs.name + " failed",
                               bus_.take_warning()));
        return fail(kSetFailed);
    }
    return platform::kBiosOk;
}

// A write reaches at most one BAR (words are aligned). The BAR's new value is
// its current one with the written bytes laid over it.
bool PciBios::moves_io_bar(PciFunction& f, uint16_t offset, int width, uint16_t value) {
    if (offset < kFirstBar || offset >= kFirstBar + 4 * kBarCount) return false;
    int bar = (offset - kFirstBar) / 4;
    const Resource& r = f.sysfs.resources[static_cast<size_t>(bar)];
    if ((r.flags & 0x100) == 0) return false;
    uint16_t reg = static_cast<uint16_t>(kFirstBar + 4 * bar);
    uint8_t current[4];
    if (!bus_.read_config(f, reg, current, 4)) return true;
    current[offset - reg] = static_cast<uint8_t>(value);
    if (width == 2) current[offset - reg + 1] = static_cast<uint8_t>(value >> 8);
    uint32_t address = (current[0] | current[1] << 8 | current[2] << 16 |
                        static_cast<uint32_t>(current[3]) << 24) &
                       ~3u;
    if (r.is_io() && address == r.start) return false;
    diag_.once("iomove:" + f.sysfs.name, io_move_text(f.sysfs.name, address, r));
    return true;
}

}  // namespace linux_host
