// ProxyFunction: one simulated adapter served as a PCI function of a virtual
// machine. It answers the proxy messages of its socket (see proxy_message.h)
// from the adapter's model: configuration reads and writes go to its
// configuration space, BAR accesses to the register file or the I/O window
// that the BAR values the guest wrote decode, and the EEPROM behind the VPD
// registers is the adapter's image file, as on the simulated machine.
//
// The function comes up as a card in a slot before the firmware: BARs and
// command register 0. A device reset puts it back there (the EEPROM and the
// register file keep their contents, as on the simulated machine's own
// reload). A function with the cfg_fails fault reads all ones and ignores
// writes, so the guest never finds it. Accesses that nothing decodes read all
// ones and store nothing. Every access is traced as on the simulated machine:
// configuration accesses as "cfg", BAR memory accesses as "reg" (or "mem"
// when nothing decodes them), BAR port accesses as "port" then "reg".
#pragma once

#include <cstdint>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/vm/proxy_message.h"

namespace vmproxy {

class ProxyFunction {
public:
    enum class Result { Served, Closed, Bad };

    ProxyFunction(sim::Machine& machine, sim::Adapter& adapter);

    // Reads one message from `fd` and answers it. Closed: the other end went
    // away. Bad: a message the protocol does not allow (unknown command,
    // wrong size, an access width the bus has not); `error` says which.
    Result serve(int fd, std::string& error);

    // "BB:DD.F" of the adapter, as the machine file places it.
    const std::string& name() const { return name_; }

private:
    // The value of a configuration read; false for a length other than 1, 2, 4.
    bool config_read(const ConfigAccess& c, uint64_t& value);
    bool config_write(const ConfigAccess& c);
    bool bar_read(const BarAccess& b, uint64_t& value);
    bool bar_write(const BarAccess& b);
    uint32_t bar_read4(const BarAccess& b, uint64_t address, int width);
    void bar_write4(const BarAccess& b, uint64_t address, int width, uint32_t value);
    void unassign();

    sim::Machine& machine_;
    sim::Adapter& adapter_;
    std::string name_;
};

}  // namespace vmproxy
