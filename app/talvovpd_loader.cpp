// The configuration loader restart: the controller reloads its configuration
// from the EEPROM; the PCI configuration registers that the reload clears are
// saved before and written back after it.
//
// The wait for the adapter to leave the reset that follows is bounded: at
// most kResetPolls reads of the reset register (the library's own reset uses
// the same bound). When it runs out, the step fails with code 18 and the
// message "Adapter does not leave reset after configuration reload"; the EEPROM
// then holds the verified image, but the adapter needs a power cycle.
#include <cstdint>

#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "app/vpdutil.h"

namespace tv::talvovpd {
namespace {

using mtutil::mt_delay;
using mtutil::Progress;
using mtutil::v_print;

constexpr int kResetPolls = 100000;
constexpr uint16_t kResetRegister = 0x0004;

struct SavedConfig {
    uint16_t command = 0, reg4c = 0;
    uint32_t bar0 = 0, bar1 = 0, bar2 = 0;
};

SavedConfig save_config() {
    SavedConfig s;
    mtlib::mtlib_read_pci_cfg_word(mtlib_handle, 0x04, &s.command);
    mtlib::mtlib_read_pci_cfg_dword(mtlib_handle, 0x10, &s.bar0);
    mtlib::mtlib_read_pci_cfg_dword(mtlib_handle, 0x14, &s.bar1);
    mtlib::mtlib_read_pci_cfg_dword(mtlib_handle, 0x18, &s.bar2);
    mtlib::mtlib_read_pci_cfg_word(mtlib_handle, 0x4C, &s.reg4c);
    return s;
}

void restore_config(const SavedConfig& s) {
    mtlib::mtlib_write_pci_cfg_word(mtlib_handle, 0x04, s.command);
    mtlib::mtlib_write_pci_cfg_dword(mtlib_handle, 0x10, s.bar0);
    mtlib::mtlib_write_pci_cfg_dword(mtlib_handle, 0x14, s.bar1);
    mtlib::mtlib_write_pci_cfg_dword(mtlib_handle, 0x18, s.bar2);
}

uint16_t loader_control() {
    return static_cast<uint16_t>(PciBase + vpdutil::kLoaderControl);
}

bool wait_out_of_reset() {
    for (int i = 0; i < kResetPolls; ++i) {
        uint8_t value = 0;
        mtlib::mtlib_in8(mtlib_handle, kResetRegister, &value);
        if ((value & 0x03) == 0x02) return true;
    }
    return false;
}

}  // namespace

void RunConfigLoader() {
    v_print("Start config loader: .");
    SavedConfig saved = save_config();
    mtlib::mtlib_out8(mtlib_handle, TstCrlRegAddr, 2);
    mtlib::mtlib_out16(mtlib_handle, loader_control(), 0x8200);
    mt_delay(200);
    Progress();
    mtlib::mtlib_write_pci_cfg_word(mtlib_handle, 0x4C, saved.reg4c);
    mt_delay(1);
    restore_config(saved);
    mt_delay(50);
    Progress();
    mtlib::mtlib_out8(mtlib_handle, kResetRegister, 1);
    mt_delay(50);
    mtlib::mtlib_out8(mtlib_handle, kResetRegister, 2);
    if (!wait_out_of_reset()) {
        mtlib::mtlib_out8(mtlib_handle, TstCrlRegAddr, 1);
        v_print("%30s[failed]\n", "");
        Error("Adapter does not leave reset after configuration reload\n", 18);
    }
    mtlib::mtlib_out8(mtlib_handle, TstCrlRegAddr, 2);
    mtlib::mtlib_out16(mtlib_handle, loader_control(), 0x8100);
    mt_delay(200);
    mtlib::mtlib_out8(mtlib_handle, TstCrlRegAddr, 1);
    v_print("%30s[ok]\n", "");
}

}  // namespace tv::talvovpd
