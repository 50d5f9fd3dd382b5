/*
 * Answers PCI BIOS calls from the host's sysfs PCI tree and guards what may be written to
 * configuration space. The public calls that return a status first pass through one host check,
 * whose outcome is remembered, so an unusable host is explained once and then refused quietly.
 * Searches walk the sorted function list and report matches that cannot be used. A write must pass
 * the driver, claim and I/O window tests before it reaches the bus, and the first command register
 * write also saves the old value, which restore_command puts back while the claim is still held.
 */
#include "platform/linux/pci_bios.h"

#include <algorithm>
#include <optional>

#include "platform/linux/bar_mapper.h"
#include "platform/linux/host_access.h"

namespace linux_host {
namespace {

constexpr platform::BiosStatus fail(uint8_t ah) {
    return {true, ah};
}

// Also the value PciFunction::readable takes when the full probe succeeds, which probe_match
// compares against.
constexpr int kConfigSize = 256;
constexpr uint16_t kFirstBar = 0x10;
constexpr uint32_t kBarIoSpace = 0x1;
constexpr uint32_t kBarTypeMask = 0x6;
constexpr uint32_t kBarType64 = 0x4;
constexpr uint16_t kCommand = 0x04;
constexpr uint8_t kCommandIo = 0x01;   // I/O space decoding
constexpr uint8_t kCommandMem = 0x02;  // memory space decoding

// The decode bits the kernel's resources allow: I/O only with an I/O
// region it assigned, memory only with a memory region it assigned.
uint8_t assigned_decoding(const SysfsDevice& device) {
    uint8_t bits = 0;
    for (const Resource& r : device.resources) {
        if (r.is_io()) bits |= kCommandIo;
        if (r.is_mem()) bits |= kCommandMem;
    }
    return bits;
}

// One readable function is enough for the host to count as usable; the unreadable ones are
// reported when a search asks for their IDs.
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
    // With a window at e000 the text ends "(e000); leave out -i, or give -i e000", so the user
    // sees the one address that is accepted.
    return text + format(" (%04x); leave out -i, or give -i %04x", static_cast<unsigned>(r.start),
                         static_cast<unsigned>(r.start));
}

uint32_t le32(const uint8_t* p) {
    // The top byte is widened to unsigned before its shift: as a promoted int, a value of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// Why the tool will not be able to use a function whose IDs it searches
// for; empty when nothing stands in the way that the host can see.
std::string left_out_reason(const PciFunction& f) {
    // The first obstacle found is the one reported, so the order ranks them: unreadable
    // configuration space, a bound driver, the power state, then the memory BAR.
    if (f.readable == 0)
        return with_reason("its configuration space cannot be read", f.read_problem);
    if (bound_driver(f.sysfs)) return "in use by its kernel driver";
    if (std::string state = power_state(f.sysfs); !power_state_problem(f.sysfs).empty())
        return "in power state " + state + ", not D0";
    for (int line = 0; line < 3; ++line) {
        // The first of the three lines flagged as memory decides the answer. If it is not usable,
        // later lines are not looked at, even when one of them holds an assigned region.
        const Resource& r = f.sysfs.resources[static_cast<size_t>(line)];
        if ((r.flags & kResourceMem) == 0) continue;
        if (r.is_mem()) return {};
        return format("the kernel left its memory BAR %d unset or disabled", line);
    }
    return "the kernel assigned it no memory BAR";
}

std::string driver_field(const SysfsDevice& device) {
    auto driver = bound_driver(device);
    return driver ? "driver " + *driver : std::string("no driver");
}

}  // namespace

PciBios::PciBios(PciBus& bus, DeviceClaims& claims, Diagnostics& diagnostics, uid_t euid,
                 uint64_t capabilities)
    : bus_(bus), claims_(claims), diag_(diagnostics), euid_(euid), capabilities_(capabilities) {}

bool PciBios::check_host() {
    if (checked_) return usable_;
    // Set before the checks run, so a failure is final too: later calls return usable_, still
    // false, without repeating the work or the message.
    checked_ = true;
    // Access problems are looked for before the scan, so that a missing right is named as such and
    // not as a failed device listing.
    if (auto problem = host_access_problem(bus_.sysfs_root(), euid_, capabilities_);
        !problem.empty()) {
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
    usable_ = true;
    return true;
}

void PciBios::probe_match(PciFunction& f) {
    // The flag is set by probe_full, so the line about partly readable space appears at most once
    // for a function, however often it is found.
    if (f.fully_probed) return;
    bus_.probe_full(f);
    if (f.readable == kConfigSize) return;
    diag_.line(with_reason(format("only the first %d of 256 bytes of configuration space of %s "
                                  "can be read; accesses beyond them fail",
                                  f.readable, f.sysfs.name.c_str()),
                           f.read_problem));
}

void PciBios::report_left_out(uint16_t vendor_id, uint16_t device_id) {
    if (!verbose_) return;
    // The pair is packed into one key, so 1f5a:7a20 becomes 0x1f5a7a20. insert reports false for a
    // pair already listed, which ends repeated searches here.
    if (!left_out_reported_.insert(static_cast<uint32_t>(vendor_id) << 16 | device_id).second)
        return;
    auto say = [&](const std::string& name, const std::string& driver, const std::string& why) {
        diag_.line(format("left out %s (%04x:%04x, %s): ", name.c_str(), vendor_id, device_id,
                          driver.c_str()) +
                   why);
    };
    for (const auto& f : bus_.foreign()) {
        if (f.vendor_id != vendor_id || f.device_id != device_id) continue;
        // A foreign function has no SysfsDevice of its own; one with just name and directory is
        // filled in for the driver lookup.
        SysfsDevice device;
        device.name = f.name;
        device.dir = f.dir;
        say(f.name, driver_field(device),
            format("in PCI domain %04x, which the tool cannot address", f.domain));
    }
    for (const auto& f : bus_.functions()) {
        // Without readable configuration space the IDs come from the sysfs ID files instead, so
        // that a denied function still shows up in the list.
        bool ids = f.readable > 0
                       ? f.vendor_id == vendor_id && f.device_id == device_id
                       : f.listed_vendor_id == vendor_id && f.listed_device_id == device_id;
        if (!ids) continue;
        if (auto why = left_out_reason(f); !why.empty())
            say(f.sysfs.name, driver_field(f.sysfs), why);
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
    // FFFFh is what a read of an absent function returns, so it can never name a real vendor.
    if (vendor_id == 0xFFFF) return fail(kBadVendorId);
    // The verbose list already covers foreign and unreadable functions with their reasons; the
    // brief notices are for the other mode only.
    if (verbose_) {
        report_left_out(vendor_id, device_id);
    } else {
        for (const auto& f : bus_.foreign())
            if (f.vendor_id == vendor_id && f.device_id == device_id)
                diag_.once("domain:" + f.name,
                           format("%s (%04x:%04x) is in PCI domain %04x, which the tool cannot "
                                  "address; only domain 0000 is visible",
                                  f.name.c_str(), vendor_id, device_id, f.domain));
        // A function whose configuration space is denied has only the IDs
        // its sysfs files list: it cannot be searched, and says why.
        for (const auto& f : bus_.functions())
            if (f.readable == 0 && f.listed_vendor_id == vendor_id &&
                f.listed_device_id == device_id)
                diag_.once("config:" + f.sysfs.name,
                           with_reason(format("%s (%04x:%04x): its configuration space cannot be "
                                              "read, so the tool leaves it out",
                                              f.sysfs.name.c_str(), vendor_id, device_id),
                                       f.read_problem));
    }
    int seen = 0;
    for (auto& f : bus_.mutable_functions()) {
        if (f.vendor_id != vendor_id || f.device_id != device_id) continue;
        // The count rises on every match, but the comparison uses its old value: index 0 takes the
        // first match and index 1 the second. An index past the last match falls out of the loop.
        if (seen++ == index) {
            probe_match(f);
            // Marks only the function actually returned, not the matches passed over on the way to
            // the index.
            f.searched = true;
            bus_devfn = f.sysfs.bus_devfn;
            return platform::kBiosOk;
        }
    }
    return fail(kDeviceNotFound);
}

bool PciBios::bad_register(uint16_t offset, int width) const {
    // The mask works because width is 1 or 2. A word at 254 ends exactly at 256 and passes, one at
    // 255 is odd and fails, and a byte at 256 reaches 257 and fails. The sum is computed as int,
    // so large offsets do not wrap.
    return (offset & (width - 1)) != 0 || offset + width > kConfigSize;
}

platform::BiosStatus PciBios::read_config(uint16_t bus_devfn, uint16_t offset, int width,
                                          uint16_t& value) {
    if (!check_host()) return fail(kFuncNotSupported);
    PciFunction* f = bus_.find(bus_devfn);
    if (!f) return fail(kDeviceNotFound);
    if (bad_register(offset, width)) return fail(kBadRegisterNumber);
    // The second byte stays zero for a byte read, so value then has a clear high half. On failure
    // value is not touched.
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
    // Looked up at each write and not just once at the claim, since a claim can be granted with a
    // driver already bound.
    if (auto driver = bound_driver(f->sysfs)) {
        diag_.once("driver:" + f->sysfs.name,
                   driver_bound_text(f->sysfs, *driver, bus_.sysfs_root()));
        return fail(kSetFailed);
    }
    if (!claims_.holds(bus_devfn)) {
        diag_.once("unclaimed:" + f->sysfs.name, "writing configuration space of " + f->sysfs.name +
                                                     " is refused: the tool has not opened it");
        return fail(kSetFailed);
    }
    // Must come before anything is sent to the device: once the register had changed, the ports
    // would no longer be where the kernel's resource says.
    if (moves_io_bar(*f, offset, width, value)) {
        claims_.stop(bus_devfn);
        return fail(kSetFailed);
    }
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    std::optional<uint16_t> before;  // the command register before its first write
    // Both decode bits sit in the low byte, so a byte write at offset 5 needs neither the filter
    // nor the saved copy.
    if (offset == kCommand) {
        uint8_t old[2] = {0, 0};
        // A value already saved is kept: later writes would otherwise replace the original with
        // one the tool wrote itself.
        if (!saved_command_.count(bus_devfn) && bus_.read_config(*f, kCommand, old, 2))
            before = static_cast<uint16_t>(old[0] | old[1] << 8);
        const uint8_t decode = kCommandIo | kCommandMem;
        // Bits other than the two decode bits pass unchanged. On a function with only a memory
        // region, writing 0x07 keeps 0x04 from the first half and 0x02 from the second, so 0x06 is
        // sent.
        bytes[0] = static_cast<uint8_t>((bytes[0] & ~decode) |
                                        (bytes[0] & decode & assigned_decoding(f->sysfs)));
    }
    if (!bus_.write_config(*f, offset, bytes, width)) {
        diag_.once("cfgwrite:" + f->sysfs.name,
                   with_reason("writing configuration space of " + f->sysfs.name + " failed",
                               bus_.take_warning()));
        return fail(kSetFailed);
    }
    // Kept once the write went through: a refused one changed nothing to put back.
    if (before) saved_command_[bus_devfn] = *before;
    return platform::kBiosOk;
}

void PciBios::restore_command(uint16_t bus_devfn) {
    auto it = saved_command_.find(bus_devfn);
    if (it == saved_command_.end()) return;
    const uint16_t saved = it->second;
    // Dropped before the attempt, so a second call does nothing and a later claim starts by saving
    // a fresh value.
    saved_command_.erase(it);
    PciFunction* f = bus_.find(bus_devfn);
    // Needs the claim still in place, so callers must restore before they release it. A driver
    // that has bound since then owns the register, and it is left alone.
    if (!f || bound_driver(f->sysfs) || !claims_.holds(bus_devfn)) return;
    const uint8_t bytes[2] = {static_cast<uint8_t>(saved), static_cast<uint8_t>(saved >> 8)};
    // Goes straight to the bus and not through write_config, so the saved value returns exactly,
    // without the decode filter.
    if (!bus_.write_config(*f, kCommand, bytes, 2))
        diag_.once("cmdrestore:" + f->sysfs.name,
                   with_reason(format("putting back the command register of %s (%04x) failed",
                                      f->sysfs.name.c_str(), saved),
                               bus_.take_warning()));
}

// A write reaches at most one BAR register (words are aligned). Whether that
// register is an I/O BAR is read from configuration space (bit 0, fixed by the
// hardware), walking the registers so that the upper half of a 64-bit memory
// BAR is not taken for one; the kernel's resource line is consulted too, for a
// register that the loader's reload has just cleared. The BAR's new value is
// its current one with the written bytes laid over it.
bool PciBios::moves_io_bar(PciFunction& f, uint16_t offset, int width, uint16_t value) {
    if (offset < kFirstBar || offset >= kFirstBar + 4 * kBarCount) return false;
    // Offset 0x16 gives BAR 1, and further down the position inside that register is 2, its upper
    // word.
    int bar = (offset - kFirstBar) / 4;
    uint8_t regs[4 * kBarCount];
    if (!bus_.read_config(f, kFirstBar, regs, sizeof regs)) return true;
    bool io = false;
    for (int i = 0; i <= bar; ++i) {
        uint32_t v = le32(regs + 4 * i);
        const Resource& line = f.sysfs.resources[static_cast<size_t>(i)];
        io = (v & kBarIoSpace) != 0 || (line.flags & kResourceIo) != 0;
        bool wide = !io && ((v & kBarTypeMask) == kBarType64 || line.is_mem64());
        // With a 64-bit memory BAR in register 0, a write at 0x14 has bar 1 and leaves here. For a
        // higher target the extra step below skips the upper half, so its address bits are never
        // read as type bits.
        if (wide && i == bar - 1) return false;  // the upper half of a memory BAR
        if (wide) ++i;
    }
    if (!io) return false;
    const Resource& r = f.sysfs.resources[static_cast<size_t>(bar)];
    uint8_t* current = regs + 4 * bar;
    const int at = offset - (kFirstBar + 4 * bar);
    current[at] = static_cast<uint8_t>(value);
    if (width == 2) current[at + 1] = static_cast<uint8_t>(value >> 8);
    // The two lowest bits of an I/O BAR are not address bits. With e001 in the register and a
    // window at e000, writing e000 gives e000 and is allowed, while writing d000 gives d000 and is
    // refused.
    uint32_t address = le32(current) & ~3u;
    if (r.is_io() && address == r.start) return false;
    diag_.once("iomove:" + f.sysfs.name, io_move_text(f.sysfs.name, address, r));
    return true;
}

}  // namespace linux_host
