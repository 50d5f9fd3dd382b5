/*
 * Builds the simulated PC from its description and routes accesses to its adapters. Construction
 * opens the images and the trace under a guard that deletes newly created images on failure, then
 * sorts the adapters by bus_devfn, an order the lookups rely on. Afterwards the clock drives
 * everything: when a scheduled time is reached, settle() completes due transfers and arms the
 * schedule again.
 */
#include "platform/sim/machine.h"

#include <algorithm>
#include <csignal>
#include <numeric>
#include <system_error>

namespace sim {
namespace {

// Removes the image files created so far unless released: a machine that
// fails to load leaves nothing behind.
class CreatedImages {
public:
    // Entries are null for images not opened yet. The error code overload keeps remove() from
    // throwing while an exception is already unwinding.
    ~CreatedImages() {
        if (released_) return;
        std::error_code ec;
        for (const auto& e : *eeproms_)
            if (e && e->created()) std::filesystem::remove(e->path(), ec);
    }
    explicit CreatedImages(const std::vector<std::unique_ptr<Eeprom>>& e) : eeproms_(&e) {}
    void release() { released_ = true; }

private:
    const std::vector<std::unique_ptr<Eeprom>>* eeproms_;
    bool released_ = false;
};

// Existing images are opened before any missing one is created, so a file
// that cannot be opened fails the load before anything is written.
void open_images(const MachineDesc& desc, std::vector<std::unique_ptr<Eeprom>>& out) {
    // Sized up front so that out[i] belongs to desc.adapters[i] whichever pass fills it.
    out.resize(desc.adapters.size());
    for (bool existing : {true, false})
        for (size_t i = 0; i < desc.adapters.size(); ++i)
            if (desc.adapters[i].image_exists == existing)
                out[i] = std::make_unique<Eeprom>(desc.adapters[i], desc.path);
}

// The name the machine file gives the signal.
const char* signal_name(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "SIGINT";
    }
}

}  // namespace

Machine::Machine(const MachineDesc& desc, const std::string& trace_path)
    : host_(desc.host), clock_(desc.host.access_ns), sleep_model_(desc.host) {
    std::vector<std::unique_ptr<Eeprom>> eeproms;
    // Declared after eeproms so that it is destroyed first, while the vector it points to still
    // exists.
    CreatedImages guard(eeproms);
    open_images(desc, eeproms);
    if (!trace_path.empty()) trace_ = Trace::open(trace_path);
    guard.release();

    // Indices are sorted rather than the adapters, which keeps each description paired with its
    // image in eeproms[i].
    std::vector<size_t> order(desc.adapters.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return desc.adapters[a].bus_devfn() < desc.adapters[b].bus_devfn();
    });
    for (size_t i : order)
        adapters_.push_back(std::make_unique<Adapter>(desc.adapters[i], std::move(eeproms[i]),
                                                      clock_, trace_.get()));
    if (host_.realtime) {
        pacer_.emplace();
        // Arms the first pacing step; settle() arms the following ones.
        clock_.schedule(Pacer::kStepNs);
    }
}

void Machine::settle() {
    // Cleared before anything is armed again: clearing later would also wipe the pacer's next
    // step.
    clock_.clear_schedule();
    for (auto& a : adapters_)
        if (a->vpd().pending()) a->vpd().settle(clock_.now());
    if (pacer_) clock_.schedule(pacer_->pace(clock_.now()));
}

void Machine::send_signal() {
    // Traced before the raise, since the signal's default action ends the process.
    if (trace_) trace_->signal(signal_name(host_.signal));
    std::raise(host_.signal);
}

uint64_t Machine::loader_started_ns() const {
    uint64_t latest = 0;
    for (const auto& a : adapters_) latest = std::max(latest, a->loader_started_ns());
    return latest;
}

Adapter* Machine::find(uint16_t vendor_id, uint16_t device_id, uint16_t index) const {
    for (const auto& a : adapters_) {
        if (a->pci().vendor_id() != vendor_id || a->pci().device_id() != device_id) continue;
        // Counts down over matching functions only, so index 1 skips the first match and returns
        // the second.
        if (index-- == 0) return a.get();
    }
    return nullptr;
}

Adapter* Machine::function(uint16_t bus_devfn) const {
    // The binary search needs adapters_ in the ascending order the constructor set up; it stops at
    // the first entry not below bus_devfn, which may be a different function.
    auto it = std::lower_bound(adapters_.begin(), adapters_.end(), bus_devfn,
                               [](const auto& a, uint16_t bdf) { return a->bus_devfn() < bdf; });
    return it != adapters_.end() && (*it)->bus_devfn() == bus_devfn ? it->get() : nullptr;
}

// A miss returns null and leaves hint unchanged.
Adapter* Machine::search_memory_target(uint32_t phys, uint32_t& offset, Adapter*& hint) const {
    for (const auto& a : adapters_)
        if (a->pci().decodes_memory(phys, offset)) return hint = a.get();
    return nullptr;
}

Adapter* Machine::io_target(uint16_t port, uint32_t& offset) {
    // The remembered adapter must still decode the port before it is used; otherwise all are
    // searched and the one found is remembered.
    if (last_io_ && last_io_->pci().decodes_io(port, offset)) return last_io_;
    for (const auto& a : adapters_)
        if (a->pci().decodes_io(port, offset)) return last_io_ = a.get();
    return nullptr;
}

}  // namespace sim
