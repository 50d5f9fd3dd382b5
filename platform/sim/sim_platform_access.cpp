// Memory and port accesses of the simulated machine: routed to the register
// file of the adapter that decodes them.
#include <cstdio>
#include <cstdlib>

#include "platform/sim/sim_platform.h"

namespace sim {
namespace {

// Port offset 0 never reaches port_register, because both port routines test for it first.
// Register-file offset 0 is still reachable through ports: with window 0 selected, port offset 128
// gives 0 * 128 + 128 - 128 = 0.
constexpr uint32_t kWindowSelect = 0;
constexpr uint32_t kDirectPorts = 128;

uint32_t masked(uint32_t value, int width) {
    return value & all_ones(width);
}

// The register-file offset that a port offset other than 0 shows.
uint32_t port_register(const Controller& c, uint32_t port_offset) {
    if (port_offset < kDirectPorts) return port_offset;
    // With window 3 selected, port offset 130 shows 3 * 128 + 130 - 128 = 386. The modulo wraps
    // high window numbers back into the register file: window 130 at port offset 128 gives 16640,
    // which becomes 256.
    return (uint32_t{c.io_window()} * 128 + port_offset - kDirectPorts) % Controller::kSize;
}

}  // namespace

bool MachinePlatform::map_physical(void* region, uint32_t phys, uint32_t size) {
    if (!memory_.map(region, phys, size)) return false;
    if (Trace* t = machine_.trace()) t->map(phys, size);
    return true;
}

void MachinePlatform::unmapped(const void* addr, int width) {
    std::fprintf(stderr,
                 "talvovpd: simulated machine: %d-byte access at %p is outside every mapped "
                 "region\n",
                 width, addr);
    // abort() runs no destructors, so the trace is flushed here to keep the lines that led up to
    // the bad access.
    if (Trace* t = machine_.trace()) t->flush();
    std::abort();
}

template <int width>
inline Adapter* MachinePlatform::route(const void* addr, uint32_t& phys, uint32_t& off) {
    // Time moves on before the lookup and the decoding, so the access is charged even when no
    // adapter answers.
    machine_.access();
    Region* r = memory_.lookup(addr, width);
    if (!r) unmapped(addr, width);
    // The distance into the region carries over to the physical side: 44h bytes past r->base is
    // r->phys + 44h. This is set even when no adapter decodes it, since the callers trace phys in
    // that case; they use off only after a non-null result.
    phys = r->phys + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr) - r->base);
    return machine_.memory_target(phys, off, r->hint);
}

template <int width>
uint32_t MachinePlatform::mem_read(const void* addr) {
    uint32_t phys, off;
    Adapter* a = route<width>(addr, phys, off);
    Trace* t = machine_.trace();
    if (!a) {
        if (t) t->mem(Dir::Read, width, phys, all_ones(width));
        return all_ones(width);
    }
    uint32_t v = a->controller().read(off, width);
    if (t) t->reg(Dir::Read, width, off, v);
    return v;
}

template <int width>
void MachinePlatform::mem_write(void* addr, uint32_t value) {
    uint32_t phys, off;
    Adapter* a = route<width>(addr, phys, off);
    Trace* t = machine_.trace();
    value = masked(value, width);
    if (!a) {
        if (t) t->mem(Dir::Write, width, phys, value);
        return;
    }
    // The write comes before its trace line because that line reports the Effect the write
    // returns.
    Effect e = a->controller().write(off, width, value, Origin::Software);
    if (t) t->reg(Dir::Write, width, off, value, e);
}

uint8_t MachinePlatform::read8(const void* addr) {
    return static_cast<uint8_t>(mem_read<1>(addr));
}
uint16_t MachinePlatform::read16(const void* addr) {
    return static_cast<uint16_t>(mem_read<2>(addr));
}
uint32_t MachinePlatform::read32(const void* addr) {
    return mem_read<4>(addr);
}
void MachinePlatform::write8(void* addr, uint8_t v) {
    mem_write<1>(addr, v);
}
void MachinePlatform::write16(void* addr, uint16_t v) {
    mem_write<2>(addr, v);
}
void MachinePlatform::write32(void* addr, uint32_t v) {
    mem_write<4>(addr, v);
}

uint32_t MachinePlatform::port_read(uint16_t port, int width) {
    machine_.access();
    uint32_t poff;
    Adapter* a = machine_.io_target(port, poff);
    Trace* t = machine_.trace();
    // With no adapter the result is all ones of the access width, FFFFh for two bytes. The window
    // select register is answered here without a register-file read, so only a port line is
    // traced.
    if (!a || poff == kWindowSelect) {
        uint32_t v = a ? a->controller().io_window() : all_ones(width);
        if (t) t->port(Dir::Read, width, port, v);
        return v;
    }
    Controller& c = a->controller();
    uint32_t reg = port_register(c, poff);
    uint32_t v = c.read(reg, width);
    if (t) {
        t->port(Dir::Read, width, port, v);
        t->reg(Dir::Read, width, reg, v);
    }
    return v;
}

void MachinePlatform::port_write(uint16_t port, int width, uint32_t value) {
    machine_.access();
    uint32_t poff;
    Adapter* a = machine_.io_target(port, poff);
    Trace* t = machine_.trace();
    value = masked(value, width);
    // Traced before the adapter check, so a write that nothing decodes still leaves its port line.
    if (t) t->port(Dir::Write, width, port, value);
    if (!a) return;
    Controller& c = a->controller();
    if (poff == kWindowSelect) {
        // Only the low byte selects the window: writing 0103h selects window 3, which later
        // accesses at port offsets 128 and up go through.
        c.set_io_window(static_cast<uint8_t>(value));
        return;
    }
    uint32_t reg = port_register(c, poff);
    Effect e = c.write(reg, width, value, Origin::Software);
    if (t) t->reg(Dir::Write, width, reg, value, e);
}

}  // namespace sim
