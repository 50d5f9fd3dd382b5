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

// The master image with `vpd` over its first bytes, end tags behind it up
// to offset 127.
std::vector<uint8_t> with_raw_vpd(std::vector<uint8_t> vpd) {
    std::vector<uint8_t> image = master_image();
    if (vpd.size() < 128) vpd.resize(128, 0x78);
    std::copy(vpd.begin(), vpd.end(), image.begin());
    return image;
}

void append(std::vector<uint8_t>& to, const std::string& text) {
    to.insert(to.end(), text.begin(), text.end());
}

// Identifier string of `length` characters, then the VPD-R tag with `vpd_r`
// as its length.
std::vector<uint8_t> vpd_head(uint8_t length, uint8_t vpd_r) {
    std::vector<uint8_t> vpd = {0x82, length, 0x00};
    append(vpd, std::string(length, 'x'));
    for (uint8_t b : {uint8_t{0x90}, vpd_r, uint8_t{0x00}}) vpd.push_back(b);
    return vpd;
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
    {"SN too short, the scan refusing behind it",
     [] {
         auto image = master_image();
         image[0x27] = 12;  // the scan then steps from 0x34 ("0RV") past offset 128
         return image;
     },
     0,
     {{0x25, "SN has 12 bytes; -P -M would end with ERROR 068, -c with ERROR 017"},
      {0x34,
       "VPD length error (byte 0x30); not reached: the SN problem ends -P -M and -c "
       "first"}}},
    {"SN tail past offset 128",
     [] {
         // VPD-R at 100 (to 127): PN at 103, SN at 115 whose tail would end at 131.
         auto vpd = vpd_head(97, 25);
         append(vpd,
                "PN\x09"
                "123456789"
                "SN\x0d"
                "TV20001000000");
         return with_raw_vpd(vpd);
     },
     0,
     {{0x73,
       "SN's serial-number tail runs past offset 128; -P -M would end with ERROR 067, "
       "-c with ERROR 017"},
      {0x73,
       "VPD length error (byte 0x53); not reached: the SN problem ends -P -M and -c "
       "first"}}},
    {"RV checksum byte at offset 128",
     [] {
         // VPD-R at 103 (to 127): SN at 106, PN at 122, RV at 125 with its checksum at 128.
         auto vpd = vpd_head(100, 22);
         append(vpd,
                "SN\x0d"
                "TV20001000000"
                "PN");
         vpd.insert(vpd.end(), {0x00, 'R', 'V', 0x01, 0x00});
         return with_raw_vpd(vpd);
     },
     0,
     {{0x7d,
       "RV's checksum byte lies past offset 127; -P -M would end with ERROR 067, -c "
       "with ERROR 017"}}},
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
    // The VA data starts at offset 0x38, a slot of the MAC patch: a record
    // of the second address's copy there takes the address into the VPD.
    {"MAC record inside the VPD area",
     [] {
         return with_vpd({vpd_text("SN", "TV20001000000"),
                          {"VA", {0x55, 0x0F, 0xA4, 0x0F, 0x30, 0x52, 0x56, 0x47}},
                          vpd_rv(59)});
     },
     0,
     {{0x38,
       "MAC record inside the VPD area; -P -M and -M write the address into the VPD, so "
       "its keywords and checksum then depend on the address (ERROR 067 or 068 "
       "possible)"}}},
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
