// The rules of `talvoimg check`: a good image passes, and each image that
// breaks one rule gets exactly the finding that names it, at its offset,
// with the tool's consequence.
#include <gtest/gtest.h>

#include <functional>

#include "talvoimg/check.h"
#include "tests/support/image_builder.h"

namespace {

using namespace testsupport;
using tv::talvoimg::check_image;
using tv::talvoimg::Finding;

const char* kId = "Talvo2 Gigabit Ethernet Adapter";

std::vector<uint8_t> master() {
    return master_image();
}

// The master image's configuration areas under a VPD made of `keywords`,
// with end tags up to offset 127 so that every byte the scan reads is a tag.
std::vector<uint8_t> with_vpd(const std::vector<VpdKeyword>& keywords, bool fix = true) {
    std::vector<uint8_t> image = master_image();
    ImageBuilder b(128);
    b.vpd(kId, keywords);
    b.put(b.end_tag(), std::vector<uint8_t>(128 - b.end_tag(), 0x78));
    if (fix) b.fix_checksum();
    std::copy(b.bytes().begin(), b.bytes().end(), image.begin());
    return image;
}

struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> image;
    long size;
    std::vector<Finding> expected;
};

// master_image(): VPD-R at 0x22, SN at 0x25, RV at 0x35, checksum at 0x38.
const Case kCases[] = {
    {"good", master, 0, {}},
    {"good at its EEPROM size", master, 1024, {}},
    {"too long for the EEPROM",
     master,
     512,
     {{0x200, "image has 1024 bytes, the EEPROM 512; -P would end with ERROR 034"}}},
    {"checksum wrong",
     [] {
         auto image = master_image();
         image[0x38] ^= 0x01;
         return image;
     },
     0,
     {{0x38,
       "RV checksum 0xcd, 0xcc is right; -P without -M programs a VPD that does not add up "
       "to 0"}}},
    {"SN too short",
     [] {
         return with_vpd({vpd_text("SN", "TV2000100000"), vpd_rv(70)});
     },
     0,
     {{0x25, "SN has 12 bytes; -P -M would end with ERROR 068, -c with ERROR 017"}}},
    {"no SN",
     [] {
         return with_vpd({vpd_text("PN", "TV2-0001"), vpd_rv(70)});
     },
     0,
     {{0x00, "no SN keyword; -P -M leaves the serial number and the checksum as they are"}}},
    {"no RV",
     [] {
         return with_vpd({vpd_text("SN", "TV20001000000"), vpd_text("PN", "TV2-0001")}, false);
     },
     0,
     {{0x00, "no RV keyword; -P -M would end with ERROR 067, -c with ERROR 017"}}},
    {"RV without room for its checksum",
     [] {
         return with_vpd({vpd_text("SN", "TV20001000000"), vpd_text("RV", "")}, false);
     },
     0,
     {{0x35,
       "RV has no room for its checksum; -P -M would end with ERROR 067, -c with ERROR "
       "017"}}},
    {"SN behind RV",
     [] {
         return with_vpd({vpd_rv(4), vpd_text("SN", "TV20001000000")});
     },
     0,
     {{0x2d, "SN stands behind RV (offset 0x25); -c would end with ERROR 017"}}},
    {"VPD-W before offset 128",
     [] {
         auto image = master_image();
         image[0x22] = 0x91;  // the VPD-R tag becomes a VPD-W tag
         return image;
     },
     0,
     {{0x22, "Unknown VPD code (byte 0x91); -P -M and -c would end with ERROR 067"}}},
    {"VPD-R running past offset 128",
     [] {
         auto image = master_image();
         image[0x23] = 92;  // VPD-R from 0x25 to 0x81
         return image;
     },
     0,
     {{0x22, "VPD length error (byte 0x90); -P -M and -c would end with ERROR 067"}}},
    {"no VPD",
     [] {
         auto image = master_image();
         std::fill(image.begin(), image.begin() + 128, 0xFF);
         return image;
     },
     0,
     {{0x00, "no VPD (the first 8 bytes are all 0x00 or 0xFF); -P -M writes no serial number"}}},
    {"no MAC record",
     [] {
         ImageBuilder b(1024);
         b.vpd(kId, {vpd_text("SN", "TV20001000000"), vpd_rv(70)}).fix_checksum();
         b.area(256, "CONF", {{0x1C2C, 0x00011F5A}});
         return b.bytes();
     },
     0,
     {{0x100, "no MAC record; -P -M and -M give the board no MAC address"}}},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CheckTable : public testing::TestWithParam<Case> {};

TEST_P(CheckTable, FindsExactlyTheBrokenRule) {
    const Case& c = GetParam();
    const auto findings = check_image(c.image(), c.size);
    ASSERT_EQ(findings.size(), c.expected.size());
    for (size_t i = 0; i < findings.size(); ++i) {
        EXPECT_EQ(findings[i].offset, c.expected[i].offset) << findings[i].text;
        EXPECT_EQ(findings[i].text, c.expected[i].text);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, CheckTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
