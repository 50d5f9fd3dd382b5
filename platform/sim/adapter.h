// Adapter: one simulated board, the parts wired together: its PCI function
// (configuration space), controller (register file), VPD engine, EEPROM and
// configuration loader. Building it performs the power-on: the loader applies
// the EEPROM's configuration areas, then the firmware assigns the windows.
#pragma once

#include <memory>
#include <utility>

#include "platform/sim/clock.h"
#include "platform/sim/config_loader.h"
#include "platform/sim/controller.h"
#include "platform/sim/eeprom.h"
#include "platform/sim/machine_desc.h"
#include "platform/sim/pci_function.h"
#include "platform/sim/trace.h"
#include "platform/sim/vpd_engine.h"

namespace sim {

class Adapter final : private ConfigHooks {
public:
    Adapter(const AdapterDesc& a, std::unique_ptr<Eeprom> eeprom, Clock& clock, Trace* trace)
        : bus_devfn_(a.bus_devfn()),
          cfg_fails_(a.faults.cfg_fails),
          clock_(clock),
          eeprom_(std::move(eeprom)),
          pci_(a, *this),
          controller_(a, pci_),
          vpd_(a, pci_, *eeprom_, clock, trace),
          loader_(a, *eeprom_, controller_, pci_) {
        loader_.power_on();
        pci_.assign_resources();
    }
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    uint16_t bus_devfn() const { return bus_devfn_; }
    bool cfg_fails() const { return cfg_fails_; }
    PciFunction& pci() { return pci_; }
    Controller& controller() { return controller_; }
    VpdEngine& vpd() { return vpd_; }
    Eeprom& eeprom() { return *eeprom_; }
    // Simulated time of the latest start of the configuration loader, 0 when
    // none since power-on.
    uint64_t loader_started_ns() const { return loader_started_ns_; }

private:
    bool write_window_open() const override { return controller_.write_window_open(); }
    Effect vpd_address_written(uint16_t value) override {
        return vpd_.start(value, controller_.write_window_open());
    }
    void loader_control_written(uint16_t value) override {
        if (value == ConfigLoader::kStart) {
            loader_started_ns_ = clock_.now();
            controller_.reload_started();
        }
        loader_.control_written(value);
    }

    uint16_t bus_devfn_;
    bool cfg_fails_;
    const Clock& clock_;
    uint64_t loader_started_ns_ = 0;
    std::unique_ptr<Eeprom> eeprom_;
    PciFunction pci_;
    Controller controller_;
    VpdEngine vpd_;
    ConfigLoader loader_;
};

}  // namespace sim
