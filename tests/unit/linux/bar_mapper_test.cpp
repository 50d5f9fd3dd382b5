// Physical mapping on a fake sysfs tree: only memory BARs of the claimed
// function are mapped, through its resource file at the right offset.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/fake_sysfs.h"

namespace linuxtest {
namespace {

class BarMapping : public OneFunctionHost {
protected:
    // A 32 KiB BAR, so a 16 KiB window can lie inside it at an offset.
    BarMapping() {
        // The BAR covers fe000000 to fe007fff, and the ports at e000 give the refusal cases an
        // address that belongs to the function but is not memory.
        adapter = FakeFunction{.bars = {{0, 0xFE000000, 0x8000, false}, {2, 0xE000, 0x100, true}}};
    }
    uint8_t* region(uint32_t size) { return static_cast<uint8_t*>(host->alloc_pages(size)); }
};

TEST_F(BarMapping, RegionsArePageAlignedReservations) {
    EXPECT_EQ(host->alloc_pages(0), nullptr);
    // 1 and 0x4001 are not page multiples, so the start must come out aligned whatever the size.
    for (uint32_t size : {1u, 4096u, 0x4000u, 0x4001u}) {
        void* p = host->alloc_pages(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
        host->free_pages(p, size);
    }
}

TEST_F(BarMapping, RangeInsideTheBarMapsAtItsOffsetAndWritesLandInTheFile) {
    uint8_t* regs = region(0x4000);
    // fe004000 lies 0x4000 into the BAR, so regs + n stands for file byte 0x4000 + n, and the
    // window ends exactly at the BAR's last byte.
    ASSERT_TRUE(host->map_physical(regs, 0xFE004000, 0x4000));
    // A mapping that dropped the offset would read pattern(0x11B) = 32 here; the right byte,
    // 0x411B, holds 101.
    EXPECT_EQ(host->read8(regs + 0x11B), pattern(0x411B));
    EXPECT_EQ(host->read16(regs + 0x10), pattern(0x4010) | pattern(0x4011) << 8);
    // The last four bytes of the window: 0x3FFC + 4 = 0x4000.
    EXPECT_EQ(host->read32(regs + 0x3FFC),
              static_cast<uint32_t>(pattern(0x7FFC) | pattern(0x7FFD) << 8 | pattern(0x7FFE) << 16 |
                                    pattern(0x7FFF) << 24));
    host->write8(regs + 0x4, 0x02);
    // Stored little-endian from file offset 0x4000 + 0x1C52 = 0x5C52, so EF comes first and BE
    // follows.
    host->write16(regs + 0x1C52, 0xBEEF);
    host->write32(regs + 0x3FFC, 0x11223344);
    // Read while the mapping is still in place: the writes must reach the file without waiting for
    // the unmap.
    auto file = sysfs.resource(adapter, 0);
    EXPECT_EQ(file[0x4004], 0x02);
    EXPECT_EQ(file[0x5C52], 0xEF);
    EXPECT_EQ(file[0x5C53], 0xBE);
    EXPECT_EQ(file[0x7FFC], 0x44);
    EXPECT_EQ(file[0x7FFF], 0x11);
    EXPECT_EQ(file[0x0004], pattern(0x0004));  // below the window: untouched
    host->unmap_physical(regs, 0x4000);
    EXPECT_TRUE(lines.empty());
}

TEST_F(BarMapping, RangesOutsideOrPastTheBarAreRefused) {
    struct Case {
        uint32_t phys, size;
        const char* why;
    } cases[] = {
        {0xFD000000, 0x4000, "below the BAR"},
        {0xFE006000, 0x4000, "runs past the BAR's end"},
        {0xFE008000, 0x1000, "just past the BAR"},
        {0x0000E000, 0x1000, "the I/O BAR's address"},
        {0xFE000800, 0x1000, "phys not page aligned"},
        {0xFE000000, 0x1800, "size not a page multiple"},
        {0xFE000000, 0x8000, "more than the region holds"},
    };
    // Half the BAR's size, so the last case fits the BAR and fails on the reservation alone.
    uint8_t* regs = region(0x4000);
    for (const auto& c : cases) EXPECT_FALSE(host->map_physical(regs, c.phys, c.size)) << c.why;
    int stranger = 0;
    EXPECT_FALSE(host->map_physical(&stranger, 0xFE000000, 0x1000)) << "not from alloc_pages";
    // The range is printed with an inclusive end: fd000000 + 0x4000 - 1 = fd003fff.
    EXPECT_TRUE(said(lines, {"fd000000-fd003fff", "not inside a memory BAR"}));
    // The reservation survives the refusals; the whole BAR start maps.
    ASSERT_TRUE(host->map_physical(regs, 0xFE000000, 0x4000));
    // The refused second call must leave the first mapping usable, which the read below checks.
    EXPECT_FALSE(host->map_physical(regs, 0xFE000000, 0x4000)) << "already mapped";
    EXPECT_EQ(host->read8(regs + 0x123), pattern(0x123));
}

TEST(BarMappingAbove4G, RefusalNamesTheBarTheProgramCannotAddress) {
    FakeSysfs sysfs;
    // The low 32 bits equal the fe000000 requested below, so a comparison that ignored the upper
    // half would accept it.
    FakeFunction high{.bars = {{0, 0x4FE000000ull, 0x4000, false}}};
    sysfs.add(high);
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    std::string why;
    // The claim succeeds even though the BAR is out of reach; the refusal comes when mapping.
    ASSERT_TRUE(host->claim_device(word_of(high), why));
    void* regs = host->alloc_pages(0x4000);
    EXPECT_FALSE(host->map_physical(regs, 0xFE000000, 0x4000));
    EXPECT_TRUE(said(lines, {"BAR 0 of 0000:01:00.0", "above 4 GiB", "4fe000000"}));
}

TEST(BarMappingDriverBound, MapIsRefusedWithTheUnbindCommandAndNothingWritten) {
    FakeSysfs sysfs;
    FakeFunction bound{.driver = "talvonet"};
    sysfs.add(bound);
    // Both files are copied before the host exists, so a write at any later step would show in the
    // comparisons at the end.
    auto config = sysfs.config(bound);
    auto registers = sysfs.resource(bound, 0);
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    uint32_t edx = 0;
    ASSERT_TRUE(host->pci_bios_present(edx).ok());
    std::string why;
    ASSERT_TRUE(host->claim_device(word_of(bound), why));
    void* regs = host->alloc_pages(0x4000);
    EXPECT_FALSE(host->map_physical(regs, 0xFE000000, 0x4000));
    EXPECT_FALSE(host->map_physical(regs, 0xFE000000, 0x4000));
    // Two refused calls leave one line: the unbind advice is not repeated.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(said(lines, {"0000:01:00.0", "talvonet",
                             "echo 0000:01:00.0 | sudo tee " + sysfs.root() +
                                 "/bus/pci/drivers/talvonet/unbind"}))
        << lines[0];
    EXPECT_EQ(sysfs.config(bound), config);
    EXPECT_EQ(sysfs.resource(bound, 0), registers);
}

}  // namespace
}  // namespace linuxtest
