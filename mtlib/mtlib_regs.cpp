// Register access of the open adapter by register-file offset: a plain memory
// access in the mapped register file, or a port access through the adapter's
// I/O window. This is the hot loop of every EEPROM transfer, so after the
// checks each operation is one platform call (plus the window select write on
// the I/O path for offsets of 128 and above).
#include "mtlib/mtlib_internal.h"
#include "mtlib/platform.h"

namespace mtlib {
namespace {

constexpr const char* kTextRegRange = "Register access reaches past the register window";

constexpr uint32_t kRegFileSize = regs::kRegFileSize;
constexpr uint32_t kIoWindowSize = regs::kIoWindowSize;
constexpr uint16_t kDirectPorts = regs::kIoDirectPorts;  // port offsets 0..127 show offsets 0..127

// Memory path: the offset wraps at 16 KiB; the access must end inside it.
inline bool reg_fits(uint16_t offset, uint32_t width) {
    return (offset % kRegFileSize) + width <= kRegFileSize;
}

// I/O path: the port offset inside the 256-port window.
inline uint16_t port_offset(uint16_t offset) {
    return offset < kDirectPorts ? offset
                                 : static_cast<uint16_t>(offset % kDirectPorts + kDirectPorts);
}

inline bool io_fits(uint16_t offset, uint32_t width) {
    return port_offset(offset) + width <= kIoWindowSize;
}

inline bool fits(uint16_t offset, uint32_t width) {
    return lib_ctx.use_io ? io_fits(offset, width) : reg_fits(offset, width);
}

// Common checks after the value pointer: an open device and a width that
// stays inside the window. 0 when the access may go ahead.
inline int check_open(uint16_t offset, uint32_t width) {
    if (!device_claimed) return set_error(MTLIB_ERR_NOT_OPEN, kTextNotOpen);
    if (device_refused) return set_error(MTLIB_ERR_NOT_OPEN, kTextRefused);
    if (!fits(offset, width)) return set_error(MTLIB_ERR_PARAM, kTextRegRange);
    return MTLIB_OK;
}

inline uint8_t* reg_addr(uint16_t offset) {
    return lib_ctx.reg_file + offset % kRegFileSize;
}

// Selects the window for offsets of 128 and above (every time: the current
// window is not remembered) and returns the port to access.
inline uint16_t select_port(platform::Platform& host, uint16_t offset) {
    const auto base = static_cast<uint16_t>(lib_ctx.cur_device.io_base);
    if (offset >= kDirectPorts) host.out8(base, static_cast<uint8_t>(offset / kDirectPorts));
    return static_cast<uint16_t>(base + port_offset(offset));
}

template <typename T>
int reg_read(mtlib_handle_t handle, uint16_t offset, T* value_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (value_out == nullptr) return set_error(MTLIB_ERR_PARAM, kTextParam);
    if (int rc = check_open(offset, sizeof(T))) return rc;
    auto& host = platform::current();
    if (lib_ctx.use_io) {
        const uint16_t port = select_port(host, offset);
        if constexpr (sizeof(T) == 1) *value_out = host.in8(port);
        if constexpr (sizeof(T) == 2) *value_out = host.in16(port);
        if constexpr (sizeof(T) == 4) *value_out = host.in32(port);
    } else {
        const uint8_t* at = reg_addr(offset);
        if constexpr (sizeof(T) == 1) *value_out = host.read8(at);
        if constexpr (sizeof(T) == 2) *value_out = host.read16(at);
        if constexpr (sizeof(T) == 4) *value_out = host.read32(at);
    }
    return MTLIB_OK;
}

template <typename T>
int reg_write(mtlib_handle_t handle, uint16_t offset, uint32_t value) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (int rc = check_open(offset, sizeof(T))) return rc;
    auto& host = platform::current();
    const auto v = static_cast<T>(value);
    if (lib_ctx.use_io) {
        const uint16_t port = select_port(host, offset);
        if constexpr (sizeof(T) == 1) host.out8(port, v);
        if constexpr (sizeof(T) == 2) host.out16(port, v);
        if constexpr (sizeof(T) == 4) host.out32(port, v);
    } else {
        uint8_t* at = reg_addr(offset);
        if constexpr (sizeof(T) == 1) host.write8(at, v);
        if constexpr (sizeof(T) == 2) host.write16(at, v);
        if constexpr (sizeof(T) == 4) host.write32(at, v);
    }
    return MTLIB_OK;
}

}  // namespace

int mtlib_in8(mtlib_handle_t handle, uint16_t offset, uint8_t* value_out) {
    return reg_read(handle, offset, value_out);
}
int mtlib_in16(mtlib_handle_t handle, uint16_t offset, uint16_t* value_out) {
    return reg_read(handle, offset, value_out);
}
int mtlib_in32(mtlib_handle_t handle, uint16_t offset, uint32_t* value_out) {
    return reg_read(handle, offset, value_out);
}
int mtlib_out8(mtlib_handle_t handle, uint16_t offset, uint32_t value) {
    return reg_write<uint8_t>(handle, offset, value);
}
int mtlib_out16(mtlib_handle_t handle, uint16_t offset, uint32_t value) {
    return reg_write<uint16_t>(handle, offset, value);
}
int mtlib_out32(mtlib_handle_t handle, uint16_t offset, uint32_t value) {
    return reg_write<uint32_t>(handle, offset, value);
}

}  // namespace mtlib
