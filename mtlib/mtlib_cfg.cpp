// PCI configuration-space access of the addressed device: through the mapped
// PCI Express configuration space while the context holds one, otherwise
// through the PCI BIOS (byte and word calls; dwords are split into words),
// each call inside the interrupt-level bracket.
#include <cstdio>

#include "mtlib/mtlib_internal.h"
#include "mtlib/platform.h"

namespace mtlib {
namespace {

constexpr const char* kTextPexRange =
    "Config space access reaches past the PCI Express configuration window";
constexpr const char* kTextReadByte = "Failed to read one byte from PCI/PEX config space";
constexpr const char* kTextReadWord = "Failed to read one word from PCI/PEX config space";
constexpr const char* kTextReadDword = "Failed to read one dword from PCI/PEX config space";
constexpr const char* kTextWriteByte = "Failed to write one byte to PCI/PEX config space";
constexpr const char* kTextWriteWord = "Failed to write one word to PCI/PEX config space";
constexpr const char* kTextWriteDword = "Failed to write one dword to PCI/PEX config space";

// A misaligned word or dword offset is a caller bug: the program ends.
[[noreturn]] void assertion_failed(const char* condition, const char* function) {
    char line[256];
    std::snprintf(line, sizeof line, "mtlib: %s: Assertion '%s' failed.\n", function, condition);
    fatal(FatalKind::assertion, line);
}

// Alignment preconditions: active also with NDEBUG.
#define MTLIB_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : assertion_failed(#condition, __func__))

int param_error() {
    return set_error(MTLIB_ERR_PARAM, kTextParam);
}

// The mapped window holds 4 KiB; nothing outside it may be touched.
bool outside_pex(uint16_t offset, uint32_t width) {
    return offset + width > regs::kPexCfgSize;
}

int pex_range_error() {
    return set_error(MTLIB_ERR_PARAM, kTextPexRange);
}

// Mapped path: one plain access of the value's width; cannot fail.
template <typename T>
int pex_read(int offset, T* value_out) {
    const auto off = static_cast<uint16_t>(offset);
    if (outside_pex(off, sizeof(T))) return pex_range_error();
    auto& host = platform::current();
    const uint8_t* at = lib_ctx.pex_cfg + off;
    if constexpr (sizeof(T) == 1) *value_out = host.read8(at);
    if constexpr (sizeof(T) == 2) *value_out = host.read16(at);
    if constexpr (sizeof(T) == 4) *value_out = host.read32(at);
    return MTLIB_OK;
}

template <typename T>
int pex_write(int offset, T value) {
    const auto off = static_cast<uint16_t>(offset);
    if (outside_pex(off, sizeof(T))) return pex_range_error();
    auto& host = platform::current();
    uint8_t* at = lib_ctx.pex_cfg + off;
    if constexpr (sizeof(T) == 1) host.write8(at, value);
    if constexpr (sizeof(T) == 2) host.write16(at, value);
    if constexpr (sizeof(T) == 4) host.write32(at, value);
    return MTLIB_OK;
}

// One PCI BIOS call inside the interrupt-level bracket.
template <typename Call>
bool bios_call(Call call) {
    int level = spl5();
    platform::BiosStatus status = call(platform::current());
    splx(level);
    return status.ok();
}

// A write the host refused: the adapter is written no more until the next
// open (see device_refused).
int refused_write(const char* text) {
    device_refused = 1;
    return set_error(MTLIB_ERR_CFG_ACCESS, text);
}

}  // namespace

// The program uses no interrupts, so on this platform the bracket changes
// nothing.
int spl5() {
    return 0;
}
int spl0() {
    return 0;
}
void splx(int /*level*/) {}

int mtlib_read_pci_cfg_byte(mtlib_handle_t handle, int offset, uint8_t* value_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (value_out == nullptr) return param_error();
    if (lib_ctx.pex_cfg != nullptr) return pex_read(offset, value_out);
    const auto off = static_cast<uint16_t>(offset);
    uint8_t value = 0;
    if (!bios_call([&](auto& p) { return p.pci_read_config_byte(lib_ctx.bus_devfn, off, value); }))
        return set_error(MTLIB_ERR_CFG_ACCESS, kTextReadByte);
    *value_out = value;
    return MTLIB_OK;
}

int mtlib_read_pci_cfg_word(mtlib_handle_t handle, int offset, uint16_t* value_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (value_out == nullptr) return param_error();
    MTLIB_ASSERT((offset & 1) == 0);
    if (lib_ctx.pex_cfg != nullptr) return pex_read(offset, value_out);
    const auto off = static_cast<uint16_t>(offset);
    uint16_t value = 0;
    if (!bios_call([&](auto& p) { return p.pci_read_config_word(lib_ctx.bus_devfn, off, value); }))
        return set_error(MTLIB_ERR_CFG_ACCESS, kTextReadWord);
    *value_out = value;
    return MTLIB_OK;
}

int mtlib_read_pci_cfg_dword(mtlib_handle_t handle, int offset, uint32_t* value_out) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (value_out == nullptr) return param_error();
    MTLIB_ASSERT((offset & 3) == 0);
    if (lib_ctx.pex_cfg != nullptr) return pex_read(offset, value_out);
    // High half first, then the low half; stored only when both succeeded.
    uint16_t high = 0;
    uint16_t low = 0;
    if (mtlib_read_pci_cfg_word(handle, offset + 2, &high) != MTLIB_OK ||
        mtlib_read_pci_cfg_word(handle, offset, &low) != MTLIB_OK)
        return set_error(MTLIB_ERR_CFG_ACCESS, kTextReadDword);
    *value_out = static_cast<uint32_t>(high) << 16 | low;
    return MTLIB_OK;
}

int mtlib_write_pci_cfg_byte(mtlib_handle_t handle, int offset, uint8_t value) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    if (lib_ctx.pex_cfg != nullptr) return pex_write(offset, value);
    const auto off = static_cast<uint16_t>(offset);
    if (!bios_call([&](auto& p) { return p.pci_write_config_byte(lib_ctx.bus_devfn, off, value); }))
        return refused_write(kTextWriteByte);
    return MTLIB_OK;
}

int mtlib_write_pci_cfg_word(mtlib_handle_t handle, int offset, uint16_t value) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    MTLIB_ASSERT((offset & 1) == 0);
    if (lib_ctx.pex_cfg != nullptr) return pex_write(offset, value);
    const auto off = static_cast<uint16_t>(offset);
    if (!bios_call([&](auto& p) { return p.pci_write_config_word(lib_ctx.bus_devfn, off, value); }))
        return refused_write(kTextWriteWord);
    return MTLIB_OK;
}

int mtlib_write_pci_cfg_dword(mtlib_handle_t handle, int offset, uint32_t value) {
    if (foreign_handle(handle)) return MTLIB_ERR_HANDLE;
    MTLIB_ASSERT((offset & 3) == 0);
    if (lib_ctx.pex_cfg != nullptr) return pex_write(offset, value);
    // Low half first, then the high half; a failure stops before the second.
    if (mtlib_write_pci_cfg_word(handle, offset, static_cast<uint16_t>(value)) != MTLIB_OK ||
        mtlib_write_pci_cfg_word(handle, offset + 2, static_cast<uint16_t>(value >> 16)) !=
            MTLIB_OK)
        return set_error(MTLIB_ERR_CFG_ACCESS, kTextWriteDword);
    return MTLIB_OK;
}

}  // namespace mtlib

#undef MTLIB_ASSERT
