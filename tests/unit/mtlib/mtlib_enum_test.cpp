// PCI enumeration: list order, table end, the 255 limit, BIOS failures, and
// the single-device search.
#include <cstdlib>
#include <cstring>

#include "tests/unit/mtlib/fixtures.h"

namespace mtlib_test {
namespace {

using namespace mtlib;

// list() returns the records as a vector and notes in tail_is_zero whether the rest of the
// library's array was zero, so a test must read that flag before it calls list() again.
class EnumTest : public FakeTest {
protected:
    // Lists with `table`; returns the records (count of them) and releases the list.
    std::vector<mtlib_pci_device> list(const std::vector<mtlib_pci_id>& table) {
        mtlib_pci_device* devices = nullptr;
        int count = -1;
        EXPECT_EQ(mtlib_get_pci_device_list(handle, table.data(), &devices, &count), MTLIB_OK);
        EXPECT_NE(devices, nullptr);
        if (devices == nullptr) return {};
        std::vector<mtlib_pci_device> result(devices, devices + count);
        // The array is taken to hold 256 records, of which at most 255 are filled. With count 255
        // one record is checked, with count 0 all 256. This has to happen before the array is
        // freed.
        tail_is_zero = all_zero(devices + count, 256 - count);
        std::free(devices);
        return result;
    }

    // Compares whole records byte by byte, so a leftover value in any field or padding byte counts
    // as non-zero.
    static bool all_zero(const mtlib_pci_device* records, int n) {
        static const mtlib_pci_device zero{};
        for (int i = 0; i < n; ++i)
            if (std::memcmp(&records[i], &zero, sizeof zero) != 0) return false;
        return true;
    }

    // Packs the address back into one word: bus 2, device 1, function 0 gives 0208h.
    static uint16_t bus_devfn(const mtlib_pci_device& d) {
        return static_cast<uint16_t>(d.bus << 8 | d.device << 3 | d.function);
    }

    bool tail_is_zero = false;
};

TEST_F(EnumTest, ListsByTablePositionThenBiosOrder) {
    add_function(0x0500, kTalvo2.device_id);
    // This is 0019h: bus 0, device 3, function 1. It has the lowest address but must come last,
    // because its ID is second in the table.
    add_function(0x0000 | 3 << 3 | 1, kTalvoLt.device_id);
    add_function(0x0208, kTalvo2.device_id);
    init();
    auto devices = list({kTalvo2, kTalvoLt, {0, 0}});
    ASSERT_EQ(devices.size(), 3u);
    // 0500h stays ahead of 0208h: the library keeps the order in which the BIOS reports devices
    // and does not sort by address.
    EXPECT_EQ(bus_devfn(devices[0]), 0x0500);
    EXPECT_EQ(bus_devfn(devices[1]), 0x0208);
    EXPECT_EQ(devices[1].bus, 2);
    EXPECT_EQ(devices[1].device, 1);
    EXPECT_EQ(devices[2].device_id, kTalvoLt.device_id);
    EXPECT_EQ(devices[2].device, 3);
    EXPECT_EQ(devices[2].function, 1);
    for (const auto& d : devices) {
        EXPECT_EQ(d.vendor_id, 0x1F5Au);
        EXPECT_EQ(d.io_base, 0u);
    }
    EXPECT_TRUE(tail_is_zero);
    EXPECT_FALSE(fake->saw("cfg.")) << "enumeration reads no configuration register";
}

TEST_F(EnumTest, TableEndsAtTheFirstEntryWithAZeroId) {
    add_function(0x0100, kTalvo2.device_id);
    add_function(0x0200, kTalvoLt.device_id);
    init();
    // A zero in either ID ends the table. Here the vendor is zero, two lines below it is the
    // device, and kTalvo2 behind them is not listed although it exists.
    EXPECT_TRUE(list({{0, 0x7A20}, kTalvo2}).empty());
    EXPECT_TRUE(tail_is_zero);
    EXPECT_TRUE(list({{0x1F5A, 0}, kTalvo2}).empty());
    EXPECT_EQ(list({kTalvo2, {0x1F5A, 0}, kTalvoLt}).size(), 1u);
    EXPECT_FALSE(fake->saw("find 7a50")) << "entries behind the end are never searched";
}

// The library does not remove duplicates: each table entry runs its own search from the start.
TEST_F(EnumTest, SameIdsTwiceListTheirDevicesTwice) {
    add_function(0x0100);
    init();
    EXPECT_EQ(list({kTalvo2, kTalvo2, {0, 0}}).size(), 2u);
}

TEST_F(EnumTest, StopsAt255AndKeepsRecord255Zero) {
    // Addresses run from 0 to 299, so the last record kept, number 254, has address 254.
    for (int n = 0; n < 300; ++n) add_function(static_cast<uint16_t>(n));
    init();
    auto devices = list({kTalvo2, kTalvoLt, {0, 0}});
    ASSERT_EQ(devices.size(), 255u);
    EXPECT_EQ(bus_devfn(devices[254]), 254);
    EXPECT_TRUE(tail_is_zero);
    // Exactly one search per listed record: the limit is tested before the next find call, and the
    // kTalvoLt entry is not searched at all.
    EXPECT_EQ(fake->find_calls, 255) << "no search after the limit";
    EXPECT_EQ(last_error(handle), "");
}

TEST_F(EnumTest, BiosFailureMidSearchEndsOnlyThatEntry) {
    for (uint16_t bdf : {0x0100, 0x0200, 0x0300}) add_function(bdf);
    add_function(0x0400, kTalvoLt.device_id);
    // Call 0 finds 0100h and call 1 fails, so 0200h and 0300h are lost. The search then moves on
    // to kTalvoLt and finds 0400h, and the whole call still reports success with no text.
    fake->fail_find_call = 1;
    init();
    auto devices = list({kTalvo2, kTalvoLt, {0, 0}});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(bus_devfn(devices[0]), 0x0100);
    EXPECT_EQ(bus_devfn(devices[1]), 0x0400);
    EXPECT_EQ(last_error(handle), "");
}

TEST_F(EnumTest, NullArgumentsReturnParamAndWriteNothing) {
    init();
    const mtlib_pci_id table[] = {kTalvo2, {0, 0}};
    // The odd starting values 10h and 7 reveal any write to the outputs by a refused call.
    mtlib_pci_device* devices = reinterpret_cast<mtlib_pci_device*>(0x10);
    int count = 7;
    EXPECT_EQ(mtlib_get_pci_device_list(handle, nullptr, &devices, &count), MTLIB_ERR_PARAM);
    EXPECT_EQ(mtlib_get_pci_device_list(handle, table, nullptr, &count), MTLIB_ERR_PARAM);
    EXPECT_EQ(mtlib_get_pci_device_list(handle, table, &devices, nullptr), MTLIB_ERR_PARAM);
    EXPECT_EQ(devices, reinterpret_cast<mtlib_pci_device*>(0x10));
    EXPECT_EQ(count, 7);
    EXPECT_EQ(last_error(handle), "At least one invalid function parameter");
    mtlib_pci_device dev{};
    EXPECT_EQ(mtlib_get_pci_device(handle, nullptr, &dev), MTLIB_ERR_PARAM);
    EXPECT_EQ(mtlib_get_pci_device(handle, table, nullptr), MTLIB_ERR_PARAM);
}

TEST_F(EnumTest, GetDeviceTakesIndexZeroOfTheFirstEntryThatHasOne) {
    add_function(0x0300, kTalvoLt.device_id);
    add_function(0x0100, kTalvoLt.device_id);
    init();
    mtlib_pci_device dev;
    // Filled with junk so that a field the library leaves unset, such as io_base, would be
    // noticed.
    std::memset(&dev, 0xA5, sizeof dev);
    const mtlib_pci_id table[] = {kTalvo2, kTalvoLt, {0, 0}};
    ASSERT_EQ(mtlib_get_pci_device(handle, table, &dev), MTLIB_OK);
    // kTalvo2 has no device, so the search falls through to kTalvoLt, where the function added
    // first is the one at index 0.
    EXPECT_EQ(bus_devfn(dev), 0x0300);
    EXPECT_EQ(dev.device_id, kTalvoLt.device_id);
    EXPECT_EQ(dev.io_base, 0u);
}

TEST_F(EnumTest, GetDeviceWithoutMatchReturns12AndAZeroRecord) {
    add_function(0x0100, kTalvoLt.device_id);
    init();
    mtlib_pci_device dev;
    std::memset(&dev, 0xA5, sizeof dev);
    // The only matching ID stands behind the end entry, so it must not be found. The junk in dev
    // must still be replaced by zeros.
    const mtlib_pci_id table[] = {kTalvo2, {0, 0}, kTalvoLt};
    EXPECT_EQ(mtlib_get_pci_device(handle, table, &dev), MTLIB_ERR_NOT_FOUND);
    EXPECT_TRUE(all_zero(&dev, 1));
    EXPECT_EQ(last_error(handle), "Desired PCI device not found");
}

}  // namespace
}  // namespace mtlib_test

namespace mtlib_test {
namespace {

using namespace mtlib;
using testsupport::adapter_at;
using testsupport::AdapterSpec;

using EnumSimTest = SimTest;

TEST_F(EnumSimTest, EntryOrderFirstThenTheBiosOrderOfEachEntry) {
    // The adapters are given out of address order on purpose. The simulated BIOS reports them by
    // ascending bus, device and function, yet 0:2.0 comes last because its ID is the second table
    // entry.
    load({adapter_at(4, 0, 0), adapter_at(0, 2, 0, 0x7A50), adapter_at(1, 3, 1),
          adapter_at(1, 3, 0)});
    const mtlib_pci_id table[] = {kTalvo2, kTalvoLt, {0, 0}};
    mtlib_pci_device* devices = nullptr;
    int count = 0;
    ASSERT_EQ(mtlib_get_pci_device_list(handle, table, &devices, &count), MTLIB_OK);
    ASSERT_EQ(count, 4);
    std::vector<std::string> found;
    for (int i = 0; i < count; ++i)
        found.push_back(std::to_string(devices[i].bus) + ":" + std::to_string(devices[i].device) +
                        "." + std::to_string(devices[i].function));
    std::free(devices);
    EXPECT_EQ(found, (std::vector<std::string>{"1:3.0", "1:3.1", "4:0.0", "0:2.0"}));
    EXPECT_TRUE(trace_of({"cfg."}).empty()) << "enumeration reads no configuration register";
}

TEST_F(EnumSimTest, MoreThan255FunctionsListTheFirst255) {
    std::vector<AdapterSpec> adapters;
    for (int n = 0; n < 300; ++n) {
        // Fills each bus with 32 devices before starting the next, so record 254 is bus 7, device
        // 30 (7 * 32 + 30).
        adapters.push_back(adapter_at(n / 32, n % 32, 0));
        adapters.back().bars = {"mem64"};  // 300 I/O windows do not fit the port space
        adapters.back().io_base = 0xE000;
    }
    load(adapters);
    const auto devices = list();
    ASSERT_EQ(devices.size(), 255u);
    EXPECT_EQ(devices[254].bus, 7);
    EXPECT_EQ(devices[254].device, 30);
    EXPECT_EQ(last_error(handle), "");
}

}  // namespace
}  // namespace mtlib_test
