// Machine: the simulated PC: the host's answers, the clock, the trace and the
// PCI functions, kept in ascending bus, device, function order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/adapter.h"
#include "platform/sim/clock.h"
#include "platform/sim/machine_desc.h"
#include "platform/sim/sleep_model.h"
#include "platform/sim/trace.h"

namespace sim {

class Machine {
public:
    // Opens (or creates) the EEPROM images and the trace, then powers the
    // adapters on. Throws MachineFileError; image files it created are
    // removed again when a later step fails.
    Machine(const MachineDesc& desc, const std::string& trace_path);

    const HostDesc& host() const { return host_; }
    const Clock& clock() const { return clock_; }
    Trace* trace() const { return trace_.get(); }

    // One register, port, configuration or clock access: time moves on and
    // VPD transfers whose time has come complete.
    void access() {
        if (clock_.tick()) settle();
    }
    // One register, port or configuration write done (after its trace line):
    // the write that `signal_after_writes` names sends the run its signal.
    void wrote() {
        if (++writes_ == host_.signal_after_writes) send_signal();
    }
    // A platform sleep: the request and the host's lateness (see SleepModel)
    // pass without an access (0 passes nothing).
    void sleep_us(uint32_t us) {
        if (us == 0) return;
        const uint64_t ns = sleep_model_.sleep(us);
        asleep_ns_ += ns;
        ++sleeps_;
        if (clock_.advance(ns)) settle();
    }
    // Simulated time moves on to `ns` since the load without an access (a
    // device server holding it to the wall clock); an earlier time changes
    // nothing.
    void advance_to(uint64_t ns) {
        if (ns > clock_.now() && clock_.advance(ns - clock_.now())) settle();
    }
    // Simulated time spent in platform sleeps since the machine was loaded.
    uint64_t asleep_ns() const { return asleep_ns_; }
    // Platform sleeps (of more than 0) since the machine was loaded.
    uint64_t sleeps() const { return sleeps_; }
    // The latest start of a configuration loader on any adapter, 0 for none.
    uint64_t loader_started_ns() const;
    uint32_t bios_ticks() const { return clock_.bios_ticks(); }
    long process_clock() const { return clock_.process_clock(); }

    // Every adapter, in bus/device/function order.
    const std::vector<std::unique_ptr<Adapter>>& adapters() const { return adapters_; }
    // The index-th function whose current IDs match, in bus/device/function order.
    Adapter* find(uint16_t vendor_id, uint16_t device_id, uint16_t index) const;
    // The function at this bus/devfn word, or null.
    Adapter* function(uint16_t bus_devfn) const;
    // The adapter whose register file decodes `phys`; `hint` is tried first
    // (inline: it is the adapter of nearly every access) and updated.
    Adapter* memory_target(uint32_t phys, uint32_t& offset, Adapter*& hint) const {
        if (hint && hint->pci().decodes_memory(phys, offset)) return hint;
        return search_memory_target(phys, offset, hint);
    }
    // The adapter whose I/O window decodes `port`.
    Adapter* io_target(uint16_t port, uint32_t& offset);

private:
    // Completes the VPD transfers whose time has come and, on a realtime
    // machine, holds simulated time to the wall clock.
    void settle();
    // Traces "signal <name>" and raises the host's signal in this process.
    void send_signal();
    Adapter* search_memory_target(uint32_t phys, uint32_t& offset, Adapter*& hint) const;

    HostDesc host_;
    Clock clock_;
    SleepModel sleep_model_;
    std::optional<Pacer> pacer_;  // realtime machines only
    std::unique_ptr<Trace> trace_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    Adapter* last_io_ = nullptr;
    uint64_t asleep_ns_ = 0;  // simulated time spent in sleeps
    uint64_t sleeps_ = 0;     // sleeps taken
    uint32_t writes_ = 0;     // register, port and configuration writes so far
};

}  // namespace sim
