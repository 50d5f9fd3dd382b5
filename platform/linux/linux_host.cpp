/*
 * Adapts the platform interface to Linux by forwarding calls to helpers that share one PCI tree,
 * one set of claims and one diagnostics channel. Configuration access goes to the BIOS emulation,
 * memory to the mapper and ports to the port helper, while device registers are reached here by
 * plain volatile loads and stores. A caller claims a function before it writes to its
 * configuration space; the claim locks the function and tries to keep kernel drivers off it, and
 * release undoes this in a fixed order. The two factories build the backend from full options or
 * from a sysfs root alone.
 */
#include "platform/linux/linux_host.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/linux/bar_mapper.h"
#include "platform/linux/device_claims.h"
#include "platform/linux/driver_override.h"
#include "platform/linux/host_access.h"
#include "platform/linux/pci_bios.h"
#include "platform/linux/pci_bus.h"
#include "platform/linux/port_io.h"

namespace linux_host {
namespace {

// The test on effective_uid asks whether a user was named, not whether it is nonzero: a named uid
// 0 also gets the full set of 64 one bits.
uint64_t capabilities_of(const Options& o) {
    if (o.capabilities) return *o.capabilities;
    return o.effective_uid ? ~uint64_t{0} : effective_capabilities();
}

// Set to 1: a run goes on where driver_override cannot be held.
constexpr const char* kUnguardedEnv = "TALVOVPD_UNGUARDED";

class LinuxHost final : public platform::Platform {
public:
    explicit LinuxHost(const Options& o)
        : diag_(o.diagnostics),
          bus_(o.sysfs_root),
          bios_(bus_, claims_, diag_, o.effective_uid.value_or(geteuid()), capabilities_of(o)),
          mapper_(bus_, claims_, diag_),
          ports_(bus_, claims_, diag_),
          clock_(o.clock) {}

    // The body runs before the members are destroyed, so claims_ can still list what is held and
    // diag_ still exists while the overrides are put back.
    ~LinuxHost() override {
        for (uint16_t bus_devfn : claims_.held()) restore_driver_override(bus_devfn);
    }

    platform::BiosStatus pci_bios_present(uint32_t& edx) override { return bios_.present(edx); }
    platform::BiosStatus pci_find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                                         uint16_t& bus_devfn) override {
        return bios_.find_device(device_id, vendor_id, index, bus_devfn);
    }
    void set_verbose(bool verbose) override { bios_.set_verbose(verbose); }
    platform::BiosStatus pci_read_config_byte(uint16_t bdf, uint16_t offset,
                                              uint8_t& value) override {
        // The BIOS layer delivers 16 bits, so a byte read goes through a temporary; the caller's
        // value stays as it was when the read fails.
        uint16_t v = 0;
        auto status = bios_.read_config(bdf, offset, 1, v);
        if (status.ok()) value = static_cast<uint8_t>(v);
        return status;
    }
    platform::BiosStatus pci_read_config_word(uint16_t bdf, uint16_t offset,
                                              uint16_t& value) override {
        return bios_.read_config(bdf, offset, 2, value);
    }
    platform::BiosStatus pci_write_config_byte(uint16_t bdf, uint16_t offset,
                                               uint8_t value) override {
        return bios_.write_config(bdf, offset, 1, value);
    }
    platform::BiosStatus pci_write_config_word(uint16_t bdf, uint16_t offset,
                                               uint16_t value) override {
        return bios_.write_config(bdf, offset, 2, value);
    }

    uint32_t bios_ticks() override { return clock_.bios_ticks(); }
    long process_clock() override { return clock_.process_clock(); }
    void sleep_us(uint32_t us) override { clock_.sleep_us(us); }
    uint64_t monotonic_ns() override { return clock_.now_ns(); }

    void* alloc_pages(uint32_t size) override { return mapper_.alloc_pages(size); }
    void free_pages(void* region, uint32_t size) override { mapper_.free_pages(region, size); }
    bool map_physical(void* region, uint32_t phys, uint32_t size) override {
        return mapper_.map_physical(region, phys, size);
    }
    bool map_device_bar(void* region, uint16_t bus_devfn, int bar, uint32_t low,
                        uint32_t size) override {
        return mapper_.map_bar(region, bus_devfn, bar, low, size);
    }
    // The register file is mapped through resourceN of the BAR's index, and
    // map_bar checks the BAR's whole address against the kernel's: a 64-bit
    // BAR at a multiple of 4 GiB is as usable as any.
    bool maps_bar_by_index() const override { return true; }
    void unmap_physical(void* region, uint32_t size) override {
        mapper_.unmap_physical(region, size);
    }

    // Device registers: exactly one access of the stated width, never merged,
    // split or cached. The program's offsets are naturally aligned.
    uint8_t read8(const void* a) override { return *static_cast<const volatile uint8_t*>(a); }
    uint16_t read16(const void* a) override { return *static_cast<const volatile uint16_t*>(a); }
    uint32_t read32(const void* a) override { return *static_cast<const volatile uint32_t*>(a); }
    void write8(void* a, uint8_t v) override { *static_cast<volatile uint8_t*>(a) = v; }
    void write16(void* a, uint16_t v) override { *static_cast<volatile uint16_t*>(a) = v; }
    void write32(void* a, uint32_t v) override { *static_cast<volatile uint32_t*>(a) = v; }

    uint8_t in8(uint16_t port) override { return static_cast<uint8_t>(in(port, 1)); }
    uint16_t in16(uint16_t port) override { return static_cast<uint16_t>(in(port, 2)); }
    uint32_t in32(uint16_t port) override { return in(port, 4); }
    void out8(uint16_t port, uint8_t value) override { ports_.write(port, 1, value); }
    void out16(uint16_t port, uint16_t value) override { ports_.write(port, 2, value); }
    void out32(uint16_t port, uint32_t value) override { ports_.write(port, 4, value); }

    bool driver_holds(uint16_t bus_devfn) override {
        // A bus/devfn word that names no function in domain 0 counts as not held.
        PciFunction* function = bus_.find(bus_devfn);
        return function != nullptr && bound_driver(function->sysfs).has_value();
    }

    // Drivers are kept off a claimed function that none is bound to; one that
    // is bound is refused at its first write or mapping. Where the override
    // cannot be held, the run does not start unless TALVOVPD_UNGUARDED=1 says
    // to go on without it.
    bool claim_device(uint16_t bus_devfn, std::string& why) override {
        PciFunction* function = bus_.find(bus_devfn);
        // An unknown function is let through without a claim. Later configuration accesses to it
        // answer "device not found", so nothing can be written to it this way.
        if (function == nullptr) return true;
        if (!claims_.claim(*function, why)) return false;
        // The override is tried only when no driver is bound. With a driver bound the claim still
        // succeeds, and PciBios::write_config refuses the writes later.
        if (bound_driver(function->sysfs) || hold_driver_override(function->sysfs, diag_))
            return true;
        const char* unguarded = std::getenv(kUnguardedEnv);
        // Only the exact text "1" counts; an unset variable, an empty one or "yes" leaves the
        // guard required.
        if (unguarded != nullptr && std::strcmp(unguarded, "1") == 0) return true;
        // The claim was taken above, so it must be given back here or a refused start would leave
        // the function locked.
        claims_.release(bus_devfn);
        why = function->sysfs.name +
              ": the run does not start while kernel drivers cannot be kept "
              "off the adapter; set " +
              kUnguardedEnv + "=1 to run without that guard";
        return false;
    }
    void release_device(uint16_t bus_devfn) override {
        // The order matters. restore_command writes only while the claim is held and no driver is
        // bound, so it comes before the override is lifted, which lets drivers bind again, and
        // before the claim is dropped.
        ports_.release(bus_devfn);
        bios_.restore_command(bus_devfn);
        restore_driver_override(bus_devfn);
        claims_.release(bus_devfn);
    }
    void restore_host_state() noexcept override { restore_all_driver_overrides(); }

    void set_line_writer(LineWriter writer) override { diag_.set_writer(writer); }

    uint8_t int2f_1600_al() override { return 0x00; }
    uint8_t int2f_4680_al() override { return 0x80; }
    uint16_t int21_3306_bx() override { return 0x0007; }

private:
    uint32_t in(uint16_t port, int width) {
        // Starts at zero so that the result is defined even when the port read stores nothing; the
        // status of the read is not passed on.
        uint32_t value = 0;
        ports_.read(port, width, value);
        return value;
    }

    // Members are built in this order, whatever the constructor's list says, and destroyed in
    // reverse. The tree, claims and diagnostics must stay ahead of the BIOS, mapper and port
    // helpers, which are constructed from them.
    Diagnostics diag_;
    PciBus bus_;
    DeviceClaims claims_;
    PciBios bios_;
    BarMapper mapper_;
    PortIo ports_;
    HostClock clock_;
};

}  // namespace

std::unique_ptr<platform::Platform> make(const Options& options) {
    return std::make_unique<LinuxHost>(options);
}

// Everything except the sysfs root keeps its default, so the checks use the process's own user and
// capabilities.
std::unique_ptr<platform::Platform> make(const std::string& sysfs_root) {
    Options options;
    options.sysfs_root = sysfs_root;
    return make(options);
}

}  // namespace linux_host
