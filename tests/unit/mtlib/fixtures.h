// Fixtures of the library tests: a fresh library and platform per test, and a
// fatal handler that turns the library's own endings into exceptions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mtlib/mtlib.h"
#include "tests/support/machine_builder.h"
#include "tests/unit/mtlib/fake_platform.h"

namespace mtlib_test {

// What the library's fatal handler was given.
struct FatalCall {
    mtlib::FatalKind kind;
    std::string message;
};

[[noreturn]] void throw_fatal(mtlib::FatalKind kind, const char* message);

// The text the library keeps for its last failure ("<rc N>" when it cannot
// be had).
std::string last_error(mtlib::mtlib_handle_t handle);

// The supported IDs the tests use.
inline constexpr mtlib::mtlib_pci_id kTalvo2{0x1F5A, 0x7A20};
inline constexpr mtlib::mtlib_pci_id kTalvoLt{0x1F5A, 0x7A50};
// kTalvo2 as an ID table of its own, with the all-zero end entry the library
// walks to.
inline constexpr mtlib::mtlib_pci_id kTalvo2Table[] = {kTalvo2, {0, 0}};

// A test on the scripted platform. The library is reset, not yet initialised.
class FakeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // mtlib_init, expected to succeed.
    void init();
    // Adds one function (a 32-bit memory BAR at 10h) and returns it.
    FakeFunction& add_function(uint16_t bus_devfn, uint16_t device_id = 0x7A20,
                               uint32_t mem_base = 0xFE000000);
    // The record that enumeration would give for `bus_devfn`.
    static mtlib::mtlib_pci_device record(uint16_t bus_devfn, uint16_t device_id = 0x7A20);

    FakePlatform* fake = nullptr;
    mtlib::mtlib_handle_t handle = nullptr;
};

// A test on the simulated machine with its trace.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes the machine file, loads it with a trace and initialises the library.
    void load(const std::vector<testsupport::AdapterSpec>& adapters,
              const testsupport::HostSpec& host = {});
    // Lists the adapters of one ID and returns them (the list is released).
    std::vector<mtlib::mtlib_pci_device> list(mtlib::mtlib_pci_id id = kTalvo2);
    // Trace lines written after the last mark() (all lines without one).
    void mark();
    std::vector<std::string> trace() const;
    // Those of them whose first field starts with one of `prefixes` ("cfg.", "reg.", "map").
    std::vector<std::string> trace_of(const std::vector<std::string>& prefixes) const;
    std::filesystem::path trace_path() const { return dir / "trace.txt"; }

    testsupport::TempDir dir;
    mtlib::mtlib_handle_t handle = nullptr;
    size_t mark_ = 0;
};

}  // namespace mtlib_test
