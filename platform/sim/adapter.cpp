/*
 * Builds a simulated board and powers it on, loading the EEPROM's records before resources are
 * assigned, so that assignment follows the loaded configuration.
 */
#include "platform/sim/adapter.h"

namespace sim {

Adapter::Adapter(const AdapterDesc& a, std::unique_ptr<Eeprom> eeprom, Clock& clock, Trace* trace)
    : bus_devfn_(a.bus_devfn()),
      cfg_fails_(a.faults.cfg_fails),
      eeprom_(std::move(eeprom)),
      pci_(a, *this),
      controller_(a, pci_),
      vpd_(a, pci_, *eeprom_, clock, trace),
      loader_(a, *eeprom_, controller_, pci_) {
    loader_.power_on();
    pci_.assign_resources();
}

}  // namespace sim
