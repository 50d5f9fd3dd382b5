/*
 * Answers the messages of a virtual machine's socket from the model of one adapter. serve() reads
 * one message, sends it to the matching configuration or BAR handler and returns the result in a
 * reply. BAR accesses are broken into pieces of at most 4 bytes, which are decoded against the
 * adapter's current PCI state and then reach a register, the I/O window or nothing. A false result
 * from a handler means a width the bus lacks and ends in Bad; an access that nothing decodes is
 * still answered normally.
 */
#include "platform/sim/vm/proxy_function.h"

#include <cstdio>

namespace vmproxy {
namespace {

constexpr uint32_t kConfigSpace = 256;
constexpr uint64_t kPortLimit = 0x10000;

uint32_t all_ones(int width) {
    // Width 4 needs its own case, since shifting a 32-bit value by 32 is undefined. Width 2 gives
    // 0x10000 - 1 = 0xFFFF.
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// The 64-bit parameter takes both the signed length of a configuration access and the unsigned
// size of a BAR access without changing their value, so a negative length is refused here.
bool bus_width(int64_t width) {
    return width == 1 || width == 2 || width == 4;
}

}  // namespace

ProxyFunction::ProxyFunction(sim::Machine& machine, sim::Adapter& adapter)
    : machine_(machine), adapter_(adapter) {
    char where[16];
    uint16_t bdf = adapter.bus_devfn();
    std::snprintf(where, sizeof where, "%02x:%02x.%x", bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7);
    name_ = where;
    unassign();
}

void ProxyFunction::unassign() {
    adapter_.pci().clear_for_reload();
}

ProxyFunction::Result ProxyFunction::serve(int fd, std::string& error) {
    Message m;
    switch (read_message(fd, m, error)) {
        case ReadResult::Closed:
            return Result::Closed;
        case ReadResult::Bad:
            return Result::Bad;
        case ReadResult::Message:
            break;
    }
    // Writes and a reset leave this at 0, and they are answered with that 0 as well.
    uint64_t value = 0;
    bool ok = true;
    switch (m.command) {
        case kSyncSysmem:
        // These two return before send_ret, so no reply goes out for them.
        case kSetIrqfd:
            // The guest's memory and interrupts are of no use to a polled
            // adapter without DMA; the descriptors are closed already.
            return Result::Served;
        case kConfigRead:
            ok = config_read(m.config(), value);
            break;
        case kConfigWrite:
            ok = config_write(m.config());
            break;
        case kBarRead:
            ok = bar_read(m.bar(), value);
            break;
        case kBarWrite:
            ok = bar_write(m.bar());
            break;
        case kDeviceReset:
            unassign();
            break;
        default:
            error = "unexpected " + command_name(m.command);
            return Result::Bad;
    }
    if (!ok) {
        error = command_name(m.command) + " of a width the bus does not have";
        return Result::Bad;
    }
    if (!send_ret(fd, value)) {
        error = "cannot send the reply of a " + command_name(m.command);
        return Result::Bad;
    }
    return Result::Served;
}

bool ProxyFunction::config_read(const ConfigAccess& c, uint64_t& value) {
    if (!bus_width(c.length)) return false;
    const int width = c.length;
    // The first test guards the second against wrapping: offset 0xFFFFFFFE plus 2 is 0 in 32 bits
    // and would pass as inside.
    const bool inside = c.offset < kConfigSpace && c.offset + width <= kConfigSpace;
    const bool failed = adapter_.cfg_fails();
    uint32_t v = 0;
    // A failing function reads all ones at any offset; a working one reads 0 beyond its 256 bytes.
    if (failed)
        v = all_ones(width);
    else if (inside)
        v = adapter_.pci().read(c.offset, width);
    // Reads outside the space are answered but not traced.
    if (sim::Trace* t = machine_.trace(); t && inside)
        t->cfg(sim::Dir::Read, width, adapter_.bus_devfn(), static_cast<uint16_t>(c.offset), v,
               failed);
    value = v;
    return true;
}

bool ProxyFunction::config_write(const ConfigAccess& c) {
    if (!bus_width(c.length)) return false;
    const int width = c.length;
    // A write outside the space is ignored yet returns true, because false would make serve()
    // report a bad message.
    if (c.offset >= kConfigSpace || c.offset + width > kConfigSpace) return true;
    const bool failed = adapter_.cfg_fails();
    // Bytes above the access width are cleared, so that the model and the trace see the same
    // value.
    const uint32_t v = c.value & all_ones(width);
    sim::Effect e;
    if (!failed) e = adapter_.pci().write(c.offset, width, v, sim::Origin::Software);
    if (sim::Trace* t = machine_.trace())
        t->cfg(sim::Dir::Write, width, adapter_.bus_devfn(), static_cast<uint16_t>(c.offset), v,
               failed, e);
    return true;
}

uint32_t ProxyFunction::bar_read4(const BarAccess& b, uint64_t address, int width) {
    sim::Trace* t = machine_.trace();
    uint32_t off = 0;
    sim::Controller& regs = adapter_.controller();
    if (b.memory) {
        // The upper half is tested before the cast, otherwise address 0x100000000 would be decoded
        // as address 0.
        if (address >> 32 || !adapter_.pci().decodes_memory(static_cast<uint32_t>(address), off)) {
            if (t) t->mem(sim::Dir::Read, width, static_cast<uint32_t>(address), all_ones(width));
            return all_ones(width);
        }
        uint32_t v = regs.read(off, width);
        if (t) t->reg(sim::Dir::Read, width, off, v);
        return v;
    }
    const auto port = static_cast<uint16_t>(address);
    // The limit is tested on the full address because port holds just its low 16 bits: 0x1E000
    // would otherwise decode as port 0xE000.
    if (address >= kPortLimit || !adapter_.pci().decodes_io(port, off)) {
        if (t) t->port(sim::Dir::Read, width, port, all_ones(width));
        return all_ones(width);
    }
    // The window select port is answered by the controller's window state and not by a register,
    // so it leaves a port line and no reg line.
    if (off == sim::Controller::kWindowSelect) {
        uint32_t v = regs.io_window();
        if (t) t->port(sim::Dir::Read, width, port, v);
        return v;
    }
    // The register behind any other port depends on the controller, so it is looked up at each
    // access. The trace shows both views, the port first and then the register it led to.
    uint32_t reg = regs.port_register(off);
    uint32_t v = regs.read(reg, width);
    if (t) {
        t->port(sim::Dir::Read, width, port, v);
        t->reg(sim::Dir::Read, width, reg, v);
    }
    return v;
}

void ProxyFunction::bar_write4(const BarAccess& b, uint64_t address, int width, uint32_t value) {
    sim::Trace* t = machine_.trace();
    uint32_t off = 0;
    sim::Controller& regs = adapter_.controller();
    value &= all_ones(width);
    if (b.memory) {
        if (address >> 32 || !adapter_.pci().decodes_memory(static_cast<uint32_t>(address), off)) {
            if (t) t->mem(sim::Dir::Write, width, static_cast<uint32_t>(address), value);
            return;
        }
        sim::Effect e = regs.write(off, width, value, sim::Origin::Software);
        if (t) t->reg(sim::Dir::Write, width, off, value, e);
        return;
    }
    const auto port = static_cast<uint16_t>(address);
    // Traced before decoding, so a port write that nothing decodes still leaves its line.
    if (t) t->port(sim::Dir::Write, width, port, value);
    if (address >= kPortLimit || !adapter_.pci().decodes_io(port, off)) return;
    if (off == sim::Controller::kWindowSelect) {
        regs.set_io_window(static_cast<uint8_t>(value));
        return;
    }
    uint32_t reg = regs.port_register(off);
    sim::Effect e = regs.write(reg, width, value, sim::Origin::Software);
    if (t) t->reg(sim::Dir::Write, width, reg, value, e);
}

// An 8-byte access is two 4-byte accesses, the low half first.
bool ProxyFunction::bar_read(const BarAccess& b, uint64_t& value) {
    if (b.size == 8) {
        value = bar_read4(b, b.address, 4) | uint64_t{bar_read4(b, b.address + 4, 4)} << 32;
        return true;
    }
    if (!bus_width(b.size)) return false;
    value = bar_read4(b, b.address, static_cast<int>(b.size));
    return true;
}

bool ProxyFunction::bar_write(const BarAccess& b) {
    if (b.size == 8) {
        // The order matters when the halves hit registers with side effects. The value
        // 0x1122334455667788 puts 0x55667788 at the address and then 0x11223344 at the address
        // plus 4.
        bar_write4(b, b.address, 4, static_cast<uint32_t>(b.value));
        bar_write4(b, b.address + 4, 4, static_cast<uint32_t>(b.value >> 32));
        return true;
    }
    if (!bus_width(b.size)) return false;
    bar_write4(b, b.address, static_cast<int>(b.size), static_cast<uint32_t>(b.value));
    return true;
}

}  // namespace vmproxy
