// The backend touches only the function the library claimed: its memory BARs
// by index, with the whole address checked, its I/O BAR, its configuration
// space. The trees hold a second adapter whose BAR aliases the first one's
// low half, so a search by address would find the wrong function.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/fake_sysfs.h"

namespace linuxtest {
namespace {

// A at 01:00.0, free, register file at fe000000 and ports at e000; B at
// 02:00.0 with its 64-bit BAR at 1_fe000000 (the same low half) and ports at
// d000.
class AliasTree : public testing::Test {
protected:
    void SetUp() override {
        sysfs.add(a);
        sysfs.add(b);
        host = make_host(sysfs, lines);
        uint32_t edx = 0;
        ASSERT_TRUE(host->pci_bios_present(edx).ok());
    }
    bool claim(const FakeFunction& f) {
        std::string why;
        return host->claim_device(word_of(f), why);
    }
    uint8_t* region() { return static_cast<uint8_t*>(host->alloc_pages(0x4000)); }

    FakeSysfs sysfs;
    FakeFunction a;
    FakeFunction b{.bus = 2,
                   .bars = {{0, 0x1FE000000ull, 0x4000, false}, {2, 0xD000, 0x100, true}}};
    std::vector<std::string> lines;
    std::unique_ptr<platform::Platform> host;
};

TEST_F(AliasTree, TheClaimedFunctionsBarAbove4GiBIsMappedByIndex) {
    ASSERT_TRUE(claim(b));
    auto untouched = sysfs.snapshot();
    uint8_t* regs = region();
    ASSERT_TRUE(host->map_device_bar(regs, word_of(b), 0, 0xFE000000, 0x4000));
    host->write8(regs + 0x100, 0xAA);
    EXPECT_EQ(host->read8(regs + 0x11B), pattern(0x11B));
    EXPECT_EQ(sysfs.resource(b, 0)[0x100], 0xAA);
    // The 32-bit address names A's BAR, which is not the claimed function's.
    EXPECT_FALSE(host->map_physical(region(), 0xFE000000, 0x4000));
    EXPECT_TRUE(said(lines, {"fe000000-fe003fff", "not inside a memory BAR of the open adapter",
                             "BAR 0 of 0000:02:00.0 lies above 4 GiB at 1fe000000"}));
    host->unmap_physical(regs, 0x4000);
    auto now = sysfs.snapshot();
    for (const auto& file : {"config", "resource0", "resource2", "driver_override"}) {
        std::string path = std::string("bus/pci/devices/0000:01:00.0/") + file;
        EXPECT_EQ(now.at(path), untouched.at(path)) << path;
    }
}

TEST_F(AliasTree, BarRequestsThatDoNotFitTheClaimedFunctionAreRefused) {
    ASSERT_TRUE(claim(b));
    auto before = sysfs.snapshot();
    struct Case {
        uint16_t bus_devfn;
        int bar;
        uint32_t low, size;
        const char* line;
    } cases[] = {
        {word_of(a), 0, 0xFE000000, 0x4000, "mapping a BAR of 01:00.0 is refused"},
        {word_of(b), 2, 0xD000, 0x1000, "BAR 2 of 0000:02:00.0 is not a memory BAR"},
        {word_of(b), 1, 0x1000, 0x1000, "BAR 1 of 0000:02:00.0 is not a memory BAR"},
        {word_of(b), 6, 0xFE000000, 0x4000, "BAR 6 of 0000:02:00.0 is not a memory BAR"},
        {word_of(b), 0, 0xFD000000, 0x4000, "BAR 0 of 0000:02:00.0 holds 1fd000000"},
        {word_of(b), 0, 0xFE000000, 0x8000, "holds 4000 bytes, fewer than the 8000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        void* regs = host->alloc_pages(c.size);
        EXPECT_FALSE(host->map_device_bar(regs, c.bus_devfn, c.bar, c.low, c.size));
        EXPECT_TRUE(said(lines, {c.line}));
        host->free_pages(regs, c.size);
    }
    EXPECT_EQ(sysfs.snapshot(), before);
}

// The permissions of the mapping that holds `address` in /proc/self/maps
// ("r--s", "rw-s", ...), or "" when none does.
std::string mapping_permissions(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) == 3 && start <= at &&
            at < end)
            return perms;
    }
    return {};
}

// The tool names adapters from their chip identifier without opening them,
// also an adapter that another run holds: a function that a search returned
// is mapped read-only without a claim, and nothing of it is written, locked
// or overridden.
TEST_F(AliasTree, AFunctionASearchReturnedIsReadThroughAReadOnlyMappingWithoutClaim) {
    std::vector<std::string> other_lines;
    auto other_run = make_host(sysfs, other_lines);
    std::string why;
    ASSERT_TRUE(other_run->claim_device(word_of(b), why)) << why;
    auto before = sysfs.snapshot();
    uint8_t* regs = region();
    EXPECT_FALSE(host->map_device_bar(regs, word_of(a), 0, 0xFE000000, 0x4000))
        << "not returned by a search yet";
    for (uint16_t index : {0, 1}) {
        uint16_t found = 0;
        ASSERT_TRUE(host->pci_find_device(0x7A20, 0x1F5A, index, found).ok());
    }
    for (const auto* f : {&a, &b}) {
        SCOPED_TRACE(f->name());
        ASSERT_TRUE(host->map_device_bar(regs, word_of(*f), 0, 0xFE000000, 0x4000));
        EXPECT_EQ(host->read8(regs + 0x11B), pattern(0x11B));
        EXPECT_EQ(mapping_permissions(regs + 0x11B), "r--s");
        host->unmap_physical(regs, 0x4000);
        regs = region();
    }
    EXPECT_EQ(sysfs.snapshot(), before) << "no override, no configuration write";
    other_run->release_device(word_of(b));
    EXPECT_TRUE(other_run->claim_device(word_of(a), why)) << "no lock taken on A: " << why;
    // Claimed, the same call maps writably.
    ASSERT_TRUE(host->claim_device(word_of(b), why)) << why;
    ASSERT_TRUE(host->map_device_bar(regs, word_of(b), 0, 0xFE000000, 0x4000));
    EXPECT_EQ(mapping_permissions(regs), "rw-s");
}

// Read-only or not, a function a search did not return, one with a kernel
// driver and one out of D0 are not mapped.
TEST(ReadOnlyMapping, FunctionsTheToolMayNotReadAreRefused) {
    FakeSysfs sysfs;
    const FakeFunction other_ids{.vendor_id = 0x1F70, .device_id = 0x0001};
    const FakeFunction bound{.bus = 2, .driver = "talvonet"};
    const FakeFunction asleep{.bus = 3, .power = "D3hot"};
    for (const auto& f : {other_ids, bound, asleep}) sysfs.add(f);
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    for (uint16_t index : {0, 1}) {
        uint16_t found = 0;
        ASSERT_TRUE(host->pci_find_device(0x7A20, 0x1F5A, index, found).ok());
    }
    auto before = sysfs.snapshot();
    struct Case {
        const FakeFunction& f;
        const char* line;
    } cases[] = {
        {other_ids, "mapping a BAR of 01:00.0 is refused: that function is not open"},
        {bound, "0000:02:00.0 is in use by the kernel driver talvonet"},
        {asleep, "0000:03:00.0 is in power state D3hot, not D0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        void* regs = host->alloc_pages(0x4000);
        EXPECT_FALSE(host->map_device_bar(regs, word_of(c.f), 0, 0xFE000000, 0x4000));
        EXPECT_TRUE(said(lines, {c.line}));
        host->free_pages(regs, 0x4000);
    }
    EXPECT_EQ(sysfs.snapshot(), before);
}

TEST_F(AliasTree, PortsReachOnlyTheClaimedFunctionsWindow) {
    ASSERT_TRUE(claim(b));
    host->out8(0xD004, 0x01);
    EXPECT_EQ(host->in8(0xD09B), pattern(0x9B));
    EXPECT_EQ(host->in8(0xE004), 0xFF);
    host->out8(0xE004, 0x01);
    EXPECT_EQ(sysfs.resource(b, 2)[0x04], 0x01);
    EXPECT_EQ(sysfs.resource(a, 2)[0x04], pattern(0x04));
    EXPECT_TRUE(said(lines, {"port e004 is outside the I/O windows of the open adapter"}));
    // Released, its window is closed too.
    host->release_device(word_of(b));
    EXPECT_EQ(host->in8(0xD09B), 0xFF);
}

TEST_F(AliasTree, ConfigurationWritesGoOnlyToTheClaimedFunction) {
    auto before = sysfs.config(a);
    EXPECT_EQ(host->pci_write_config_word(word_of(a), 0x04, 0x0007).ah, 0x88);
    EXPECT_EQ(sysfs.config(a), before);
    EXPECT_TRUE(said(lines, {"writing configuration space of 0000:01:00.0 is refused"}));
    ASSERT_TRUE(claim(a));
    EXPECT_TRUE(host->pci_write_config_word(word_of(a), 0x04, 0x0007).ok());
    EXPECT_EQ(sysfs.config(a)[0x04], 0x07);
    // The release puts the command register back; later writes are refused.
    host->release_device(word_of(a));
    EXPECT_EQ(host->pci_write_config_word(word_of(a), 0x04, 0x0006).ah, 0x88);
    EXPECT_EQ(sysfs.config(a), before);
}

// A function whose memory BAR the kernel cannot stand behind, or whose
// registers do not answer, is not mapped; each says why.
TEST(ClaimedFunctionRefusals, BarAndPowerStateProblemsAreExplained) {
    struct Case {
        const char* what;
        FakeFunction f;
        uint32_t low;  // what the library read from the register
        const char* line;
    } cases[] = {
        {"register moved behind the kernel",
         {.bars = {{0, 0xFE000000, 0x4000, false, false, 0, 0xFD000000}}},
         0xFD000000,
         "BAR 0 of 0000:01:00.0 holds fd000000, but the kernel placed it at fe000000"},
        {"upper half moved behind the kernel",
         {.bars = {{0, 0xFE000000, 0x4000, false, false, 0, 0x2FE000000}}},
         0xFE000000,
         "BAR 0 of 0000:01:00.0 holds 2fe000000, but the kernel placed it at fe000000"},
        {"unset",
         {.bars = {{0, 0xFE000000, 0x4000, false, true}}},
         0xFE000000,
         "is not a memory BAR"},
        {"disabled",
         {.bars = {{0, 0xFE000000, 0x4000, false, false, 0x10000000}}},
         0xFE000000,
         "is not a memory BAR"},
        {"asleep", {.power = "D3hot"}, 0xFE000000, "0000:01:00.0 is in power state D3hot, not D0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSysfs sysfs;
        sysfs.add(c.f);
        std::vector<std::string> lines;
        auto host = make_host(sysfs, lines);
        std::string why;
        ASSERT_TRUE(host->claim_device(word_of(c.f), why));
        auto before = sysfs.snapshot();
        void* regs = host->alloc_pages(0x4000);
        EXPECT_FALSE(host->map_device_bar(regs, word_of(c.f), 0, c.low, 0x4000));
        EXPECT_FALSE(host->map_physical(regs, c.low, 0x4000));
        EXPECT_TRUE(said(lines, {c.line}));
        EXPECT_EQ(sysfs.snapshot(), before);
    }
}

}  // namespace
}  // namespace linuxtest
