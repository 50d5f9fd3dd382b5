// The PCI BIOS functions (INT 1Ah B101h, B102h, B108h, B109h, B10Bh, B10Ch)
// on top of the host's PCI tree.
//
// Outcomes are reported as the BIOS reports them, carry set and AH:
//   81h  no PCI access on this host (presence failed; the reason is on stderr)
//   83h  find-device asked for vendor ID FFFFh
//   86h  no such function (find-device past the last match, or a bus/devfn
//        word that names no function in domain 0)
//   87h  bad register: a word at an odd offset, an access reaching past
//        offset 255 (the BIOS serves the 256-byte PCI header space only), or
//        a read that configuration space refuses
//   88h  a write refused or failed (see write_config)
//
// Only PCI domain 0 is visible; a search whose IDs match a function of
// another domain says so once on stderr.
//
// In verbose mode the first search for a pair of IDs lists, one line each,
// the functions with those IDs that the tool will leave out, with their
// address, driver and the reason: "left out 0000:01:00.0 (1f5a:7a20, driver
// talvonet): in use by its kernel driver".
//
// Configuration writes go only to a claimed function (see device_claims.h).
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <map>
#include <set>

#include "mtlib/platform.h"
#include "platform/linux/device_claims.h"
#include "platform/linux/diagnostics.h"
#include "platform/linux/pci_bus.h"

namespace linux_host {

inline constexpr uint8_t kFuncNotSupported = 0x81;
inline constexpr uint8_t kBadVendorId = 0x83;
inline constexpr uint8_t kDeviceNotFound = 0x86;
inline constexpr uint8_t kBadRegisterNumber = 0x87;
inline constexpr uint8_t kSetFailed = 0x88;

// "PCI " in EDX: DL = 'P', DH = 'C'.
inline constexpr uint32_t kPciSignature = 0x20494350;

class PciBios {
public:
    PciBios(PciBus& bus, DeviceClaims& claims, Diagnostics& diagnostics, uid_t euid,
            uint64_t capabilities);

    void set_verbose(bool verbose) { verbose_ = verbose; }

    // B101h. Checks the host once (sysfs tree, root with CAP_SYS_ADMIN,
    // lockdown, a scan with readable configuration space); a failure is
    // explained in one line.
    platform::BiosStatus present(uint32_t& edx);
    // B102h: the index-th domain-0 function with these IDs in ascending bus,
    // device, function order. A function that matches is probed in full
    // once; when its configuration space reads back only in part, it is
    // named.
    platform::BiosStatus find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                                     uint16_t& bus_devfn);
    // B108h/B109h: `width` (1 or 2) bytes, little-endian, into `value`.
    platform::BiosStatus read_config(uint16_t bus_devfn, uint16_t offset, int width,
                                     uint16_t& value);
    // B10Bh/B10Ch. Refused (88h, nothing written) for a function that a
    // kernel driver is bound to, for a function that is not claimed, and for
    // a write that would move an I/O BAR away from the window the kernel
    // assigned to it (or give it one where the kernel assigned none): the
    // kernel's I/O resource is the only way this host reaches the ports, and
    // it stays where it is. Such a refusal also stops the claim, so the open
    // goes no further (no mapping, no command register, no port).
    // A write of the command register (a word or its low byte) turns on I/O
    // or memory decoding only where the kernel assigned a region of that kind
    // (its `resource` line set and enabled): a BAR register may hold a stale
    // address whose window belongs to another function. The command register
    // as it was before the first such write that went through is kept for
    // restore_command.
    platform::BiosStatus write_config(uint16_t bus_devfn, uint16_t offset, int width,
                                      uint16_t value);
    // Puts back the command register kept at the first write of a claimed
    // function (at its release); a failure is said once.
    void restore_command(uint16_t bus_devfn);

private:
    bool check_host();
    void probe_match(PciFunction& function);
    void report_left_out(uint16_t vendor_id, uint16_t device_id);
    bool bad_register(uint16_t offset, int width) const;
    bool moves_io_bar(PciFunction& function, uint16_t offset, int width, uint16_t value);

    PciBus& bus_;
    DeviceClaims& claims_;
    Diagnostics& diag_;
    uid_t euid_;
    uint64_t capabilities_;
    bool verbose_ = false;
    std::set<uint32_t> left_out_reported_;        // vendor << 16 | device pairs listed
    std::map<uint16_t, uint16_t> saved_command_;  // by bus/devfn: command before the first write
    bool checked_ = false;
    bool usable_ = false;
};

}  // namespace linux_host
