// Exclusive use of a simulated adapter: the run that opens it holds a lock
// on its EEPROM image file until it closes it.
#include <cstdio>

#include "platform/sim/sim_platform.h"

namespace sim {

bool MachinePlatform::claim_device(uint16_t bus_devfn, std::string& why) {
    Adapter* adapter = machine_.function(bus_devfn);
    if (adapter == nullptr || adapter->eeprom().lock()) return true;
    char where[16];
    std::snprintf(where, sizeof where, "%02x:%02x.%x", bus_devfn >> 8, (bus_devfn >> 3) & 0x1F,
                  bus_devfn & 7);
    why = std::string("adapter ") + where + " is in use by another run (its EEPROM image '" +
          adapter->eeprom().path() + "' is locked)";
    return false;
}

void MachinePlatform::release_device(uint16_t bus_devfn) {
    if (Adapter* adapter = machine_.function(bus_devfn)) adapter->eeprom().unlock();
}

}  // namespace sim
