// The adapter reset: reset on, reset off, then poll until the adapter reports
// that it has left reset. An adapter that never does ends the program.
#include <cstdio>

#include "mtlib/mtlib_internal.h"
#include "mtlib/platform.h"

namespace mtlib {
namespace {

constexpr uint16_t kResetReg = 0x0004;
constexpr uint8_t kResetOn = 1;
constexpr uint8_t kResetOff = 2;
constexpr uint8_t kResetStateMask = 0x03;
constexpr uint8_t kOutOfReset = 0x02;
constexpr int kResetPolls = 100000;

// The reset register through the port window or the mapped register file.
uint8_t read_reset(platform::Platform& host) {
    if (lib_ctx.use_io)
        return host.in8(static_cast<uint16_t>(lib_ctx.cur_device.io_base + kResetReg));
    return host.read8(lib_ctx.reg_file + kResetReg);
}

void write_reset(platform::Platform& host, uint8_t value) {
    if (lib_ctx.use_io)
        host.out8(static_cast<uint16_t>(lib_ctx.cur_device.io_base + kResetReg), value);
    else
        host.write8(lib_ctx.reg_file + kResetReg, value);
}

[[noreturn]] void reset_timed_out() {
    const unsigned bus_devfn = lib_ctx.bus_devfn;
    char line[128];
    std::snprintf(line, sizeof line, "mtlib: adapter %02x:%02x.%x did not leave reset\n",
                  bus_devfn >> 8, (bus_devfn >> 3) & 0x1F, bus_devfn & 0x07);
    fatal(FatalKind::reset_timeout, line);
}

}  // namespace

void mtlib_adapter_reset() {
    auto& host = platform::current();
    write_reset(host, kResetOn);
    (void)read_reset(host);
    write_reset(host, kResetOff);
    for (int poll = 0; poll < kResetPolls; ++poll)
        if ((read_reset(host) & kResetStateMask) == kOutOfReset) return;
    reset_timed_out();
}

}  // namespace mtlib
