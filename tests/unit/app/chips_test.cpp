// The chip table against the simulated controller, whose model of the chips
// is its own: for every chip identifier and both port counts, the tool's
// preparation finds the mirror the controller answers at and the ports it
// reports. The table's own shape (every identifier in one row) is checked
// where it is built (mtlib/chips.h).
#include "mtlib/chips.h"

#include "tests/unit/app/sim_fixture.h"

namespace {

using namespace testsupport;
using namespace tv;

class ChipTableTest : public SimAdapterTest {};

TEST_F(ChipTableTest, PreparationFollowsTheControllerForEveryIdentifier) {
    for (int id = 0; id <= 0xFF; ++id) {
        for (int ports : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "chip 0x" << std::hex << id << ", ports " << ports);
            TearDown();
            SetUp();
            AdapterSpec spec;
            spec.chip_id = static_cast<uint8_t>(id);
            spec.ports = ports;
            spec.subsystem_id = 0x5A5A;
            open(spec);
            EXPECT_EQ(adapter.mac_num, ports);
            // The configuration space answers through the mirror found.
            uint16_t subsystem = 0;
            mtlib::mtlib_in16(adapter.mtlib_handle,
                              static_cast<uint16_t>(adapter.PciBase + regs::cfg::kSubDeviceId),
                              &subsystem);
            EXPECT_EQ(subsystem, 0x5A5A);
            EXPECT_EQ(adapter.TstCrlRegAddr, regs::kTestControl);
        }
    }
}

// The chip names, and the supported adapters in the order the scan lists
// them (reference boards chip by chip, then the other makers' boards).
TEST(ChipTable, NamesAndSupportedIds) {
    const struct {
        uint8_t id;
        const char* name;
    } names[] = {{0x00, "Unknown"},  {0x09, "Unknown"}, {0x0A, "Corvane"}, {0x0B, "Unknown"},
                 {0xAF, "Unknown"},  {0xB0, "Talvo"},   {0xB2, "Talvo"},   {0xB3, "Talvo2"},
                 {0xB4, "TalvoMXU"}, {0xB5, "Unknown"}, {0xB6, "TalvoMX"}, {0xB7, "TalvoLT"},
                 {0xB8, "Unknown"},  {0xFF, "Unknown"}};
    for (const auto& n : names) EXPECT_STREQ(chips::chip_name(n.id), n.name) << int{n.id};
    // The rows of one name count together.
    EXPECT_EQ(chips::name_index(0x00), chips::name_index(0xB5));
    EXPECT_EQ(chips::name_index(0xFF), chips::name_index(0x0B));
    EXPECT_NE(chips::name_index(0xB0), chips::name_index(0xB3));

    ASSERT_EQ(chips::kSupportedCount, 37u);
    EXPECT_EQ(chips::kSupportedIds[0].device_id, 0x7A00);
    EXPECT_EQ(chips::kSupportedIds[24].device_id, 0x7A53);
    EXPECT_EQ(chips::kSupportedIds[25].vendor_id, 0x1F70);
    EXPECT_EQ(chips::kSupportedIds[36].vendor_id, 0x1F73);
    EXPECT_EQ(chips::kSupportedIds[36].device_id, 0x0E11);
}

}  // namespace
