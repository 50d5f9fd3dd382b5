// The mapping table: alignment, the 20-entry limit without reuse, lookups by
// containment, release, and the platform calls behind them.
#include "mtlib/dj_sys.h"

#include "tests/unit/mtlib/fixtures.h"

namespace mtlib_test {
namespace {

using namespace mtlib;

using DjSysTest = FakeTest;

TEST_F(DjSysTest, MisalignedOrEmptyRangesUseNoEntry) {
    // The three calls break one condition each: an address half a page off, a size of a page and a
    // half, and no size at all.
    EXPECT_EQ(dj_memory_map(0xFE000800, 0x1000, "x"), nullptr);
    EXPECT_EQ(dj_memory_map(0xFE000000, 0x1800, "x"), nullptr);
    EXPECT_EQ(dj_memory_map(0xFE000000, 0, "x"), nullptr);
    // Both counters at zero show that the arguments are checked before an entry is taken or a
    // mapping is asked for.
    EXPECT_EQ(nextHandle, 0);
    EXPECT_EQ(fake->map_calls, 0);
}

TEST_F(DjSysTest, FillsEntriesInOrderAndRecordsTheRange) {
    void* first = dj_memory_map(0xFE000000, 0x4000, "Mapped Register File");
    void* second = dj_memory_map(0xE0100000, 0x1000, "PE Config file");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 4096, 0u);
    // nextHandle is both the number of entries used and the index of the next one, so the two
    // regions sit at 0 and 1.
    EXPECT_EQ(nextHandle, 2);
    EXPECT_EQ(handles[0].virt_addr, first);
    EXPECT_EQ(handles[0].phys_addr, 0xFE000000u);
    EXPECT_EQ(handles[0].size, 0x4000u);
    EXPECT_STREQ(handles[1].description, "PE Config file");
    EXPECT_EQ(fake->log, (std::vector<std::string>{"map fe000000 4000", "map e0100000 1000"}));
}

TEST_F(DjSysTest, TwentyRegionsInAllWhateverWasReleased) {
    for (int n = 0; n < kMaxHandles; ++n) {
        void* region = dj_memory_map(0xFE000000, 0x1000, "r");
        ASSERT_NE(region, nullptr) << n;
        // Every even round releases its region, so ten of the twenty entries are empty at the end
        // and the next request must still fail. The fake's arena is not the limit here: twenty
        // pages take 14000h of its 100000h bytes.
        if (n % 2 == 0) dj_free(region);
    }
    EXPECT_EQ(dj_memory_map(0xFE000000, 0x1000, "r"), nullptr);
    EXPECT_EQ(nextHandle, kMaxHandles);
    EXPECT_EQ(fake->map_calls, kMaxHandles) << "a full table asks the platform nothing";
}

TEST_F(DjSysTest, FreeFindsTheRegionFromAnyAddressUpToJustPastItsEnd) {
    // 4000h is one past the last byte of the region and still counts as belonging to it.
    for (uint32_t inside : {0u, 0x1234u, 0x4000u}) {
        auto* region = static_cast<uint8_t*>(dj_memory_map(0xFE000000, 0x4000, "r"));
        ASSERT_NE(region, nullptr);
        // The entry is looked up before the release, because afterwards its address and size are
        // cleared and no lookup leads to it.
        dj_handle* entry = findHandle(region);
        dj_free(region + inside);
        EXPECT_EQ(entry->virt_addr, nullptr) << inside;
        EXPECT_EQ(entry->size, 0u);
        EXPECT_EQ(entry->phys_addr, 0xFE000000u) << "kept after release";
        EXPECT_STREQ(entry->description, "r");
    }
    EXPECT_EQ(fake->unmapped_regions, 3) << "release undoes the mapping";
    EXPECT_EQ(nextHandle, 3);
}

TEST_F(DjSysTest, UnknownAndNullAddressesFindNothing) {
    auto* region = static_cast<uint8_t*>(dj_memory_map(0xFE000000, 0x1000, "r"));
    ASSERT_NE(region, nullptr);
    // Since the end itself matches, 1001h is the first offset past the region that does not.
    EXPECT_EQ(findHandle(region + 0x1001), nullptr);
    dj_free(region + 0x1001);
    EXPECT_EQ(handles[0].size, 0x1000u);
    dj_free(region);
    // A released entry has address null and size 0. With the end included, null would lie between
    // null and null + 0, so a lookup by range alone would return it.
    EXPECT_EQ(findHandle(nullptr), nullptr) << "a released entry must not answer for null";
    dj_free(nullptr);
    EXPECT_EQ(fake->unmapped_regions, 1);
}

TEST_F(DjSysTest, WhereTwoRegionsMeetTheLowerEntryWins) {
    auto* low = static_cast<uint8_t*>(dj_memory_map(0xFE000000, 0x1000, "low"));
    auto* high = static_cast<uint8_t*>(dj_memory_map(0xFE001000, 0x1000, "high"));
    ASSERT_EQ(low + 0x1000, high) << "the fake hands out adjoining regions";
    // The address is the included end of entry 0 and the start of entry 1; the lookup settles it
    // by index.
    EXPECT_EQ(findHandle(high), &handles[0]);
    EXPECT_EQ(findHandle(high + 1), &handles[1]);
    // Releasing the upper region by the address dj_memory_map returned must not
    // unmap the lower one, whose included end that address also is.
    dj_free(high);
    // findHandle names entry 0 for this address, so the release has to prefer an entry that starts
    // there over one that merely ends there.
    EXPECT_EQ(handles[0].virt_addr, low);
    EXPECT_EQ(handles[1].virt_addr, nullptr);
    dj_free(high);  // now the end of the lower region: it goes as well
    EXPECT_EQ(handles[0].virt_addr, nullptr);
}

TEST_F(DjSysTest, FailedMappingGivesTheRegionBackAndKeepsTheEntryFree) {
    // The number counts mapping calls from 0, so only the first one fails and the setting can stay
    // in place for the last request below.
    fake->fail_map_call = 0;
    EXPECT_EQ(dj_memory_map(0xFE000000, 0x4000, "r"), nullptr);
    EXPECT_EQ(fake->freed_regions, 1);
    EXPECT_EQ(nextHandle, 0);
    fake->fail_alloc = true;
    EXPECT_EQ(dj_memory_map(0xFE000000, 0x4000, "r"), nullptr);
    EXPECT_EQ(fake->map_calls, 1) << "no mapping without a region";
    fake->fail_alloc = false;
    EXPECT_NE(dj_memory_map(0xFE000000, 0x4000, "r"), nullptr);
    // Neither failure used up an entry, so the successful mapping is the first in the table.
    EXPECT_EQ(nextHandle, 1);
}

}  // namespace
}  // namespace mtlib_test
