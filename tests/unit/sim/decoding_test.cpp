// Memory mappings and I/O ports: an adapter answers only while its decoding
// is on and its base address register points at the address.
#include <gtest/gtest.h>

#include "tests/unit/sim/sim_rig.h"

namespace simtest {
namespace {

TEST(Memory, MappingShowsTheRegisterFileOfTheAdapterThere) {
    AdapterSpec second;
    second.device = 1;
    second.chip_id = 0xB5;
    SimRig rig({AdapterSpec{}, second});
    rig.map();
    // The second adapter's window directly follows the first one's 4000h bytes. The write to 150h
    // through one mapping must not show in the other.
    uint8_t* other = rig.map(kMemBase + 0x4000);
    EXPECT_EQ(rig.r8(0x11B), 0xB3);
    EXPECT_EQ(rig.p().read8(other + 0x11B), 0xB5);
    rig.w32(0x150, 0xA1B2C3D4);
    EXPECT_EQ(rig.r32(0x150), 0xA1B2C3D4u);
    EXPECT_EQ(rig.p().read32(other + 0x150), 0u);
    auto t = rig.trace();
    EXPECT_EQ(t[0], "map fe000000 4000");
    // Entry 1 is the second map line, so the first register read is entry 2.
    EXPECT_EQ(t[2], "reg.r8 011b b3");
    EXPECT_EQ(rig.trace("reg.w32").front(), "reg.w32 0150 a1b2c3d4");
}

TEST(Memory, DecodingOffReadsAllOnesAndDropsWrites) {
    SimRig rig;
    rig.map();
    rig.w16(0x150, 0x1111);
    // Clears bit 1 (memory) and keeps bit 0 (I/O). Accesses that no adapter claims are then traced
    // as mem with the full physical address, not as reg with an offset.
    rig.set_cfg16(0x04, 0x0001);  // memory decoding off
    EXPECT_EQ(rig.r32(0x150), 0xFFFFFFFFu);
    EXPECT_EQ(rig.r8(0x11B), 0xFF);
    rig.w16(0x150, 0x2222);
    EXPECT_EQ(rig.trace("mem.w16").back(), "mem.w16 fe000150 2222");
    rig.set_cfg16(0x04, 0x0002);
    // 1111h, not 2222h: the write made while decoding was off left the register untouched.
    EXPECT_EQ(rig.r16(0x150), 0x1111);
}

TEST(Memory, MovedBarIsFollowedAtEveryAccess) {
    SimRig rig;
    uint8_t* old_place = rig.map();
    // Mapped before any adapter decodes this range. The same pointer starts to answer once the
    // base register moves here, so nothing may be bound to an adapter at mapping time.
    uint8_t* new_place = rig.map(0xFD000000);
    EXPECT_EQ(rig.p().read8(new_place + 0x11B), 0xFF);  // nothing there yet
    rig.set_cfg32(0x10, 0xFD000000);
    EXPECT_EQ(rig.p().read8(old_place + 0x11B), 0xFF);
    EXPECT_EQ(rig.p().read8(new_place + 0x11B), 0xB3);
    // The base becomes 1FD000000h, so the low 32 bits still match the mapping but the whole
    // address no longer does.
    rig.set_cfg32(0x14, 1);  // upper half of the 64-bit BAR: above 4 GiB
    EXPECT_EQ(rig.p().read8(new_place + 0x11B), 0xFF);
}

TEST(Memory, UnclaimedRangeMapsAndReadsAllOnes) {
    SimRig rig;
    uint8_t* r = rig.map(0x80000000, 0x1000);
    EXPECT_EQ(rig.p().read32(r), 0xFFFFFFFFu);
    rig.p().write8(r + 4, 1);
    EXPECT_EQ(rig.trace("mem.r32").front(), "mem.r32 80000000 ffffffff");
}

TEST(Memory, MapRefusesBadArguments) {
    SimRig rig;
    void* r = rig.p().alloc_pages(0x4000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 4096, 0u);
    // The refusals come before the one success, while the region is still unmapped; afterwards
    // they could fail just for being mapped already. In turn: a physical address off a page
    // boundary, a length that is not whole pages, a length beyond the region, and a pointer that
    // is not the region's start.
    EXPECT_FALSE(rig.p().map_physical(r, kMemBase + 0x800, 0x4000));
    EXPECT_FALSE(rig.p().map_physical(r, kMemBase, 0x4100));
    EXPECT_FALSE(rig.p().map_physical(r, kMemBase, 0x8000));  // larger than the region
    EXPECT_FALSE(rig.p().map_physical(static_cast<uint8_t*>(r) + 4096, kMemBase, 0x1000));
    EXPECT_TRUE(rig.p().map_physical(r, kMemBase, 0x4000));
    EXPECT_FALSE(rig.p().map_physical(r, kMemBase, 0x4000));  // already mapped
    EXPECT_TRUE(rig.trace("map").size() == 1);
    void* other = rig.p().alloc_pages(100);
    EXPECT_NE(other, r);
    rig.p().free_pages(other, 100);
}

TEST(MemoryDeathTest, AccessOutsideEveryMappingAborts) {
    SimRig rig;
    uint8_t* r = rig.map();
    EXPECT_DEATH(rig.p().read8(r + 0x4000), "outside every mapped region");
    // Four bytes from 3FFEh end at 4001h, so an access that starts inside the mapping but runs
    // past its end must abort as well.
    EXPECT_DEATH(rig.p().read32(r + 0x3FFE), "outside every mapped region");
    rig.p().unmap_physical(r, 0x4000);
    EXPECT_DEATH(rig.p().write8(r, 0), "outside every mapped region");
}

TEST(Ports, WindowSelectChoosesTheUpperHalf) {
    SimRig rig;
    const uint16_t io = 0x1000;            // the builder's first I/O window
    EXPECT_EQ(rig.p().in8(io + 4), 0x02);  // reset register, offset < 128
    // The selected number counts 128-byte steps: 2 * 80h = 100h. Port offsets from 80h up show
    // that window, so port offset 9Bh is 100h + 1Bh = 11Bh, the chip ID.
    rig.p().out8(io, 2);                   // window 2: offsets 100h..17Fh
    EXPECT_EQ(rig.p().in8(io + 0x9B), 0xB3);
    EXPECT_EQ(rig.p().in8(io), 2);
    rig.p().out8(io, 0x38);  // window 38h: the mirror at 1C00h
    EXPECT_EQ(rig.p().in16(io + 0x80), 0x1F5A);
    auto t = rig.trace();
    EXPECT_NE(std::find(t.begin(), t.end(), "port.r8 109b b3"), t.end());
    auto it = std::find(t.begin(), t.end(), "port.r8 109b b3");
    // One port access leaves two trace lines, the port line and right after it the register it
    // reached. This check keeps the next line from reading past the end.
    ASSERT_NE(it + 1, t.end());
    EXPECT_EQ(*(it + 1), "reg.r8 011b b3");
}

TEST(Ports, AnswerOnlyWhileIoDecodingIsOnAndTheBarPointsThere) {
    SimRig rig;
    const uint16_t io = 0x1000;
    rig.set_cfg16(0x04, 0x0002);  // I/O decoding off
    EXPECT_EQ(rig.p().in8(io + 4), 0xFF);
    rig.set_cfg16(0x04, 0x0003);
    EXPECT_EQ(rig.p().in8(io + 4), 0x02);
    // Bit 0 is the I/O type bit, so 0301h means base 300h, and the reset register moves from port
    // 1004h to 304h.
    rig.set_cfg32(0x18, 0x0301);  // move the window to 300h
    EXPECT_EQ(rig.p().in8(io + 4), 0xFF);
    EXPECT_EQ(rig.p().in8(0x304), 0x02);
    EXPECT_EQ(rig.p().in32(0x8000), 0xFFFFFFFFu);  // nobody there
}

}  // namespace
}  // namespace simtest
