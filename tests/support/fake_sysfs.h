// A sysfs tree in a temporary folder that the Linux host backend can be aimed
// at: bus/pci/devices/DDDD:BB:DD.F/ with a config file, a resource table,
// regular files as resource<n> for the BARs, the vendor, device,
// driver_override and power_state files and an optional driver link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtlib/platform.h"
#include "tests/support/machine_builder.h"

namespace linuxtest {

// A memory BAR is 64 bits wide (it takes the next register too), as on the
// adapters; an I/O BAR is one register.
struct FakeBar {
    int index = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    bool io = false;
    // The kernel did not place it: its resource line has start 0 and the
    // "unset" flag, while the register still holds `start`.
    bool unassigned = false;
    // Extra flag bits of the resource line (the "disabled" bit, say).
    uint64_t flags = 0;
    // What the BAR register holds when it differs from the kernel's start.
    std::optional<uint64_t> register_value = std::nullopt;
};

struct FakeFunction {
    int domain = 0, bus = 1, device = 0, function = 0;
    uint16_t vendor_id = 0x1F5A, device_id = 0x7A20;
    int config_size = 256;
    // The register file of a Talvo adapter and its I/O window.
    std::vector<FakeBar> bars = {{0, 0xFE000000, 0x4000, false}, {2, 0xE000, 0x100, true}};
    std::string driver = "";   // bound kernel driver, empty for none
    std::string power = "D0";  // the power_state file, empty for none

    std::string name() const;
};

// The content of a fresh file: byte i holds i mod 251, so every offset reads
// differently and a wrong offset shows.
uint8_t pattern(uint64_t offset);

class FakeSysfs {
public:
    FakeSysfs();

    std::string root() const { return dir_.path().string(); }
    // Writes the function's directory and returns it.
    std::filesystem::path add(const FakeFunction& function);
    std::filesystem::path dir(const FakeFunction& function) const;

    std::vector<uint8_t> config(const FakeFunction& function) const;
    std::vector<uint8_t> resource(const FakeFunction& function, int bar) const;
    // The text of a file of the function's directory ("" when missing).
    std::string text(const FakeFunction& function, const std::string& file) const;
    // Every regular file of the tree with its contents, to show what changed;
    // a driver_override file reads back as the kernel shows it.
    std::map<std::string, std::vector<uint8_t>> snapshot() const;

private:
    testsupport::TempDir dir_;
};

// How a test backend is made beyond its tree.
struct HostSetup {
    unsigned euid = 0;
    uint64_t capabilities = ~uint64_t{0};
};

// A backend on the fake tree that believes it runs as `euid` and collects its
// diagnostic lines in `lines`.
std::unique_ptr<platform::Platform> make_host(const FakeSysfs& sysfs,
                                              std::vector<std::string>& lines, unsigned euid = 0);
std::unique_ptr<platform::Platform> make_host(const FakeSysfs& sysfs,
                                              std::vector<std::string>& lines,
                                              const HostSetup& setup);

// The bus/devfn word of a function.
uint16_t word_of(const FakeFunction& function);

// A backend on a fake tree that holds one function, `adapter`, present,
// scanned and claimed. A fixture that needs another function sets `adapter`
// in its constructor.
class OneFunctionHost : public testing::Test {
protected:
    void SetUp() override {
        sysfs.add(adapter);
        host = make_host(sysfs, lines);
        uint32_t edx = 0;
        ASSERT_TRUE(host->pci_bios_present(edx).ok());
        std::string why;
        ASSERT_TRUE(host->claim_device(word_of(adapter), why)) << why;
    }

    FakeSysfs sysfs;
    FakeFunction adapter;
    std::vector<std::string> lines;
    std::unique_ptr<platform::Platform> host;
};

// True when some line contains every one of the texts.
bool said(const std::vector<std::string>& lines, const std::vector<std::string>& texts);

}  // namespace linuxtest
