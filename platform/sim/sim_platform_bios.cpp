// The PCI BIOS and clock services of the simulated machine.
#include "platform/sim/sim_platform.h"

namespace sim {
namespace {

using platform::BiosStatus;

constexpr uint32_t kPciSignature = 0x20494350;  // "PCI " in EDX, "PC" in DL/DH
constexpr BiosStatus kNoBios{true, 0x81};
constexpr BiosStatus kBadRegister{true, 0x87};

}  // namespace

MachinePlatform::MachinePlatform(const MachineDesc& desc, const std::string& trace_path)
    : machine_(desc, trace_path) {}

BiosStatus MachinePlatform::pci_bios_present(uint32_t& edx) {
    if (!machine_.host().pci_bios) {
        edx = 0;
        return kNoBios;
    }
    edx = kPciSignature;
    return platform::kBiosOk;
}

// The caller passes the device id before the vendor id, while machine_.find takes the vendor
// first, so the two are swapped in the call. With no match bus_devfn keeps its old value.
BiosStatus MachinePlatform::pci_find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                                            uint16_t& bus_devfn) {
    Adapter* a = machine_.find(vendor_id, device_id, index);
    if (!a) return platform::kBiosFail;
    bus_devfn = a->bus_devfn();
    return platform::kBiosOk;
}

// The register test comes first, so a bad offset is reported even for an absent or failing
// function. An absent function still answers with success and all ones, which is how a PCI bus
// scan recognizes an empty slot. On failure value stays as the caller set it.
BiosStatus MachinePlatform::cfg_read(uint16_t bdf, uint16_t off, int width, uint32_t& value) {
    machine_.access();
    Adapter* a = machine_.function(bdf);
    BiosStatus st = platform::kBiosOk;
    // off is promoted to int, so the sum cannot wrap: a word at 0xFE ends at 256 and passes, one
    // at 0xFF ends at 257 and fails, and one at 5 fails the alignment test.
    if (off + width > 256 || off % width != 0)
        st = kBadRegister;
    else if (a && a->cfg_fails())
        st = platform::kBiosFail;
    else
        value = a ? a->pci().read(off, width) : all_ones(width);
    if (Trace* t = machine_.trace()) t->cfg(Dir::Read, width, bdf, off, value, !st.ok());
    return st;
}

BiosStatus MachinePlatform::cfg_write(uint16_t bdf, uint16_t off, int width, uint32_t value) {
    machine_.access();
    Adapter* a = machine_.function(bdf);
    BiosStatus st = platform::kBiosOk;
    // Stays at its defaults when the write is refused or no adapter answers, so the trace then
    // adds no violation or loader line.
    Effect e;
    if (off + width > 256 || off % width != 0)
        st = kBadRegister;
    else if (a && a->cfg_fails())
        st = platform::kBiosFail;
    else if (a)
        e = a->pci().write(off, width, value, Origin::Software);
    if (Trace* t = machine_.trace()) t->cfg(Dir::Write, width, bdf, off, value, !st.ok(), e);
    return st;
}

BiosStatus MachinePlatform::pci_read_config_byte(uint16_t bdf, uint16_t off, uint8_t& v) {
    uint32_t value = 0;
    BiosStatus st = cfg_read(bdf, off, 1, value);
    // On failure the caller's v is left unchanged.
    if (st.ok()) v = static_cast<uint8_t>(value);
    return st;
}

BiosStatus MachinePlatform::pci_read_config_word(uint16_t bdf, uint16_t off, uint16_t& v) {
    uint32_t value = 0;
    BiosStatus st = cfg_read(bdf, off, 2, value);
    if (st.ok()) v = static_cast<uint16_t>(value);
    return st;
}

BiosStatus MachinePlatform::pci_write_config_byte(uint16_t bdf, uint16_t off, uint8_t v) {
    return cfg_write(bdf, off, 1, v);
}

BiosStatus MachinePlatform::pci_write_config_word(uint16_t bdf, uint16_t off, uint16_t v) {
    return cfg_write(bdf, off, 2, v);
}

uint32_t MachinePlatform::bios_ticks() {
    machine_.access();
    return machine_.bios_ticks();
}

long MachinePlatform::process_clock() {
    machine_.access();
    return machine_.process_clock();
}

}  // namespace sim
