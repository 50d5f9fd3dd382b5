// End to end: an erase programs the fill value, restarts the configuration
// loader on the erased EEPROM and only then clears the six MAC address
// registers inside a write window. The board starts with an address whose
// every byte is non-zero, so a register left out shows.
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

constexpr MacAddress kBoardMac = {0x02, 0x5F, 0x3C, 0xA1, 0xB2, 0xC3};

class Erase : public E2E {};

TEST_F(Erase, RestartsTheLoaderThenClearsAllSixMacBytes) {
    for (const char* value : {"", "ff"}) {
        SCOPED_TRACE(value);
        set_eeprom(master_image(kBoardMac));
        auto r = run({"-a"});
        ASSERT_EQ(r.out, "MAC Addr= 02:5f:3c:a1:b2:c3\nTALVOVPD finished successfully\n\n");

        std::vector<std::string> args = {"-e"};
        if (*value) args.push_back(value);
        r = run(args, true);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("MAC Addr= 00:00:00:00:00:00\n"), std::string::npos) << r.out;
        EXPECT_EQ(eeprom(), std::vector<uint8_t>(1024, *value ? 0xFF : 0x00));

        // What follows the last EEPROM write: the loader run in its own window,
        // then the six registers cleared in ascending order within another.
        auto lines = trace_lines();
        size_t last_write = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind("eeprom.w ", 0) == 0) last_write = i;
        ASSERT_GT(last_write, 0u);
        std::vector<std::string> after;
        for (size_t i = last_write + 1; i < lines.size(); ++i) {
            const auto& l = lines[i];
            if (l.rfind("loader ", 0) == 0 || l.rfind("reg.w8 010", 0) == 0 ||
                l.rfind("reg.w8 0158 ", 0) == 0 || l.rfind("violation", 0) == 0)
                after.push_back(l);
        }
        const std::vector<std::string> expected = {
            "reg.w8 0158 01", "reg.w8 0158 02", "loader 8200",    "reg.w8 0158 02",
            "loader 8100",    "reg.w8 0158 01", "reg.w8 0158 02", "reg.w8 0100 00",
            "reg.w8 0101 00", "reg.w8 0102 00", "reg.w8 0103 00", "reg.w8 0104 00",
            "reg.w8 0105 00", "reg.w8 0158 01",
        };
        EXPECT_EQ(after, expected);
    }
}

}  // namespace
