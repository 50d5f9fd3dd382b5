// EEPROM sizing: every size, both probe bases, every failure row; the EEPROM
// and OurReg2 bits 24..31 are left as they were found.
#include "tests/unit/app/sim_fixture.h"

namespace {

using namespace testsupport;
using namespace tv;

class SizingTest : public SimAdapterTest {
protected:
    struct Outcome {
        int status;  // -1: returned
        std::string out;
    };
    Outcome size(const AdapterSpec& spec, const std::vector<uint8_t>& image) {
        open(spec, image);
        entry_ = our_reg2();
        tv::mtutil::set_verbose(true);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = exit_status_of([this] { talvovpd::GetEepromSize(adapter, rom); });
        std::string out = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return {status, out};
    }
    uint32_t entry_ = 0;
    std::string err_;
};

TEST_F(SizingTest, EverySizeFromBothProbeBases) {
    struct Case {
        int eeprom_size;
        bool offset0_unreadable;
        int expected_size;
        int dots;
        int address;
    };
    const std::vector<Case> cases = {
        {256, false, 256, 2, 0},
        {512, false, 512, 4, 0},
        {1024, false, 1024, 8, 0},
        {2048, false, 2048, 16, 0},
        // (a 256-byte EEPROM shows offset 0x100 at offset 0, so it cannot be
        // sized from 0x100)
        {512, true, 512, 4, 0x100},
        {1024, true, 1024, 8, 0x100},
        {2048, true, 2048, 15, 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eeprom_size);
        SCOPED_TRACE(c.offset0_unreadable);
        TearDown();
        SetUp();
        AdapterSpec spec;
        spec.eeprom_size = c.eeprom_size;
        if (c.offset0_unreadable) spec.unreadable = {0};
        auto image = pattern_image(static_cast<size_t>(c.eeprom_size), c.eeprom_size);
        Outcome o = size(spec, image);
        ASSERT_EQ(o.status, -1) << err_;
        EXPECT_EQ(rom.VpdRomSize, c.expected_size);
        char expected[256];
        std::snprintf(expected, sizeof expected,
                      "Detect EEPROM: .%s\n%54s[ok]\n  - Size:    %d bytes\n  - Address: 0x%04x\n",
                      std::string(static_cast<size_t>(c.dots), '.').c_str(), "", c.expected_size,
                      c.address);
        EXPECT_EQ(o.out, expected);
        uint32_t code = c.expected_size == 256    ? 0
                        : c.expected_size == 512  ? 1
                        : c.expected_size == 1024 ? 2
                                                  : 3;
        EXPECT_EQ((our_reg2() >> 14) & 7, code);
        EXPECT_EQ(our_reg2() & 0xFF000000, entry_ & 0xFF000000);
        EXPECT_EQ(eeprom(), image);
    }
}

TEST_F(SizingTest, FailuresLeaveTheEepromAsItWas) {
    struct Case {
        const char* what;
        AdapterSpec spec;
        const char* message;
    };
    auto with = [](auto change) {
        AdapterSpec s;
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"wrap at 128", with([](AdapterSpec& s) { s.eeprom_size = 128; }),
         "ERROR 003: illegal EEPROM size\n\n"},
        {"no EEPROM", with([](AdapterSpec& s) { s.no_eeprom = true; }),
         "ERROR 003: TWSI bus error\n\n"},
        {"offsets 0 and 0x100 unreadable", with([](AdapterSpec& s) {
             s.unreadable = {0, 0x100};
         }),
         "ERROR 003: TWSI bus error\n\n"},
        {"pattern not stored", with([](AdapterSpec& s) { s.write_protect = true; }),
         "ERROR 003: TWSI bus error\n\n"},
        {"probe read times out", with([](AdapterSpec& s) { s.unreadable = {0x17E}; }),
         "ERROR 003: TWSI bus error\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        auto image = pattern_image(static_cast<size_t>(c.spec.eeprom_size));
        Outcome o = size(c.spec, image);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(err_, c.message);
        EXPECT_EQ(o.out.substr(o.out.size() - 64),
                  std::string("\n") + std::string(54, ' ') + "[failed]\n");
        EXPECT_EQ(eeprom(), image);
    }
}

TEST_F(SizingTest, BusThatStopsMidwayEndsWithBusError) {
    // Every point at which the engine can stop answering during a 1024-byte
    // sizing: each ends with code 3, and the EEPROM differs from its old
    // content at most in the double word at the probe base (the pattern, when
    // the bus died before it could be put back) and at one probe offset.
    for (int stuck = 1; stuck < 40; stuck += 2) {
        SCOPED_TRACE(stuck);
        TearDown();
        SetUp();
        AdapterSpec spec;
        spec.stuck_after = stuck;
        auto image = pattern_image(1024, static_cast<uint32_t>(stuck));
        Outcome o = size(spec, image);
        if (o.status == -1) continue;  // sizing finished before the engine stopped
        EXPECT_EQ(o.status, 1);
        // A restoring write that times out counts as the wrap, so a dead bus
        // may also show as a wrap at an illegal size.
        EXPECT_TRUE(err_ == "ERROR 003: TWSI bus error\n\n" ||
                    err_ == "ERROR 003: illegal EEPROM size\n\n")
            << err_;
        auto after = eeprom();
        for (size_t i = 0; i < after.size(); ++i) {
            bool base = i < 4;
            bool probe = (i % 128) >= 126 || (i % 128) < 2;
            if (!base && !probe) {
                EXPECT_EQ(after[i], image[i]) << "offset " << i;
            }
        }
    }
}

}  // namespace
