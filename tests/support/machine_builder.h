// Builders for simulated machine files used by unit and end-to-end tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct Flip {
    uint32_t offset;
    uint8_t mask;
};

// write_also and redirect: `length` bytes at `offset`, tied to those at `to`.
struct Block {
    uint32_t offset;
    uint32_t length;
    uint32_t to;
};

// disturb: writes into the 16-byte page holding `offset` clear `mask` below it.
struct Disturb {
    uint32_t offset;
    uint8_t mask;
};

// One [[adapter]] table. Defaults describe a two-port Talvo2 board with a
// 1024-byte EEPROM on bus 1, memory and I/O BARs, PCI Express capability.
struct AdapterSpec {
    int bus = 1, device = 0, function = 0;
    uint16_t vendor_id = 0x1F5A, device_id = 0x7A20;
    uint16_t subsystem_vendor_id = 0x1F5A, subsystem_id = 0x0001;
    uint8_t chip_id = 0xB3;
    int ports = 2;
    std::vector<std::string> bars = {"mem64", "io"};
    // 0 picks a distinct base per adapter n (from 0): 0xFE000000 + 16 KiB * n and
    // 0x1000 + 256 * n (unique for fewer than 240 adapters; larger machines drop "io").
    uint32_t mem_base = 0;
    uint32_t io_base = 0;
    bool pcie = true;
    int eeprom_size = 1024;
    // Empty picks "board<n>.eeprom", n counting adapters from 1.
    std::string eeprom_image;
    int read_us = 0;
    int write_us = 0;
    // faults
    bool no_eeprom = false;
    std::vector<uint32_t> unreadable;
    bool write_protect = false;
    std::vector<Flip> flip;
    std::vector<Block> write_also;
    std::vector<Block> redirect;
    std::vector<Disturb> disturb;
    int stuck_after = 0;
    bool reset_stuck = false;
    bool reset_stuck_after_reload = false;
    bool cfg_fails = false;
};

// The default adapter at bus/device/function with the given device ID.
inline AdapterSpec adapter_at(int bus, int device, int function, uint16_t device_id = 0x7A20) {
    AdapterSpec spec;
    spec.bus = bus;
    spec.device = device;
    spec.function = function;
    spec.device_id = device_id;
    return spec;
}

struct HostSpec {
    bool pci_bios = true;
    uint8_t int2f_1600_al = 0x00;
    uint8_t int2f_4680_al = 0x80;
    uint16_t dos_true_version = 0x0007;
    int access_ns = 1000;
    int sleep_overshoot_us = 60;
    int sleep_jitter_us = 0;
    int sleep_outlier_every = 0;  // 0: no outliers
    int sleep_outlier_us = 0;
    int sleep_seed = 1;
    bool real_sleeps = false;
    bool realtime = false;
    int signal_after_writes = 0;  // 0: no signal
    std::string signal = "SIGINT";
};

// The TOML text of a machine file.
std::string machine_toml(const HostSpec& host, const std::vector<AdapterSpec>& adapters);

// Writes `name` (default "machine.toml") into `dir` and returns its path.
std::filesystem::path write_machine(const std::filesystem::path& dir, const HostSpec& host,
                                    const std::vector<AdapterSpec>& adapters,
                                    const std::string& name = "machine.toml");

// A fresh temporary directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whole-file helpers for EEPROM images, RAW files and text files.
std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::string read_text(const std::filesystem::path& path);

}  // namespace testsupport
