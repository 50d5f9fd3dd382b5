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
     {{0x200, "image has 1024 bytes, the EEPROM 512; -P, -P -M, -c and -V would end with ERROR 034",
       "file-too-long"}}},
    {"checksum wrong",
     [] {
         auto image = master_image();
         image[0x38] ^= 0x01;
         return image;
     },
     0,
     {{0x38,
       "RV checksum 0xcd, 0xcc is right; -P without -M programs a VPD that does not add up "
       "to 0",
       "vpd-checksum"}}},
    {"SN too short",
     [] {
         return master_with_vpd({vpd_text("SN", "TV2000100000"), vpd_rv(70)});
     },
     0,
     {{0x25, "SN has 12 bytes; -P -M would end with ERROR 068, -c with ERROR 017", "sn-length"}}},
    {"no SN",
     [] {
         return master_with_vpd({vpd_text("PN", "TV2-0001"), vpd_rv(70)});
     },
     0,
     {{0x00, "no SN keyword; -P -M leaves the serial number and the checksum as they are",
       "no-sn"}}},
    {"no RV",
     [] {
         return master_with_vpd({vpd_text("SN", "TV20001000000"), vpd_text("PN", "TV2-0001")},
                                false);
     },
     0,
     {{0x00, "no RV keyword; -P -M would end with ERROR 067, -c with ERROR 017", "no-rv"}}},
    {"SN too short, the scan refusing behind it",
     [] {
         auto image = master_image();
         image[0x27] = 12;  // the scan then steps from 0x34 ("0RV") past offset 128
         return image;
     },
     0,
     {{0x25, "SN has 12 bytes; -P -M would end with ERROR 068, -c with ERROR 017", "sn-length"},
      {0x34,
       "VPD length error (byte 0x30); not reached: the SN problem ends -P -M and -c "
       "first",
       "vpd-scan"}}},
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
       "-c with ERROR 017",
       "sn-tail"},
      {0x73,
       "VPD length error (byte 0x53); not reached: the SN problem ends -P -M and -c "
       "first",
       "vpd-scan"}}},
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
       "with ERROR 017",
       "rv-checksum-byte"}}},
    {"RV without room for its checksum",
     [] {
         return master_with_vpd({vpd_text("SN", "TV20001000000"), vpd_text("RV", "")}, false);
     },
     0,
     {{0x35,
       "RV has no room for its checksum; -P -M would end with ERROR 067, -c with ERROR "
       "017",
       "rv-checksum-byte"}}},
    {"SN behind RV",
     [] {
         return master_with_vpd({vpd_rv(4), vpd_text("SN", "TV20001000000")});
     },
     0,
     {{0x2d, "SN stands behind RV (offset 0x25); -c would end with ERROR 017", "sn-behind-rv"}}},
    {"VPD-W before offset 128",
     [] {
         auto image = master_image();
         image[0x22] = 0x91;  // the VPD-R tag becomes a VPD-W tag
         return image;
     },
     0,
     {{0x22, "Unknown VPD code (byte 0x91); -P -M and -c would end with ERROR 067", "vpd-scan"}}},
    {"VPD-R running past offset 128",
     [] {
         auto image = master_image();
         image[0x23] = 92;  // VPD-R from 0x25 to 0x81
         return image;
     },
     0,
     {{0x22, "VPD length error (byte 0x90); -P -M and -c would end with ERROR 067", "vpd-scan"}}},
    {"no VPD",
     [] {
         auto image = master_image();
         std::fill(image.begin(), image.begin() + 128, 0xFF);
         return image;
     },
     0,
     {{0x00, "no VPD (the first 8 bytes are all 0x00 or 0xFF); -P -M writes no serial number",
       "no-vpd"}}},
    {"no MAC record",
     [] {
         ImageBuilder b(1024);
         b.vpd(kId, {vpd_text("SN", "TV20001000000"), vpd_rv(70)}).fix_checksum();
         b.area(256, "CONF", {{0x1C2C, 0x00011F5A}});
         return b.bytes();
     },
     0,
     {{0x100, "no MAC record; -P -M and -M give the board no MAC address", "no-mac-record"}}},
    // The VA data starts at offset 0x38, a slot of the MAC patch: a record
    // of the second address's copy there takes the address into the VPD.
    {"MAC record inside the VPD area",
     [] {
         return master_with_vpd({vpd_text("SN", "TV20001000000"),
                                 {"VA", {0x55, 0x0F, 0xA4, 0x0F, 0x30, 0x52, 0x56, 0x47}},
                                 vpd_rv(59)});
     },
     0,
     {{0x38,
       "MAC record inside the VPD area; -P -M and -M write each board's address into VPD "
       "bytes; -c would end with ERROR 017",
       "mac-record-in-vpd"}}},
    {"too long, with an SN of 12 bytes behind",
     [] {
         auto image = master_image();
         image[0x27] = 12;
         image.resize(1028, 0x00);
         return image;
     },
     1024,
     {{0x400,
       "image has 1028 bytes, the EEPROM 1024; -P, -P -M, -c and -V would end with ERROR 034",
       "file-too-long"},
      {0x25, "SN has 12 bytes; not reached: the file's length ends every command first",
       "sn-length"},
      {0x34,
       "VPD length error (byte 0x30); not reached: the file's length ends every command first",
       "vpd-scan"}}},
    {"subsystem record on the IDs",
     [] {
         auto image = master_image();
         image[0x15a] = 0x00;  // register 0x1c2c becomes 0x1c00
         return image;
     },
     0,
     {{0x158,
       "record for register 0x1c00 sets the vendor ID 0x1f5a, device ID 0x0001 (configuration "
       "mirror at 0x1c00, chips above B2h), IDs the tool does not look for; -c, -V and the next "
       "run would end with ERROR 040",
       "board-ids"}}},
    {"two SN keywords",
     [] {
         return master_with_vpd(
             {vpd_text("SN", "TV20001000000"), vpd_text("SN", "TV20001000000"), vpd_rv(40)});
     },
     0,
     {{0x35, "a second SN keyword; -P -M writes the serial-number tail only into the first",
       "duplicate-sn"}}},
    {"keyword behind RV",
     [] {
         return master_with_vpd(
             {vpd_text("SN", "TV20001000000"), vpd_rv(40), vpd_text("PN", "P1")});
     },
     0,
     {{0x61,
       "keyword PN behind RV; harmless for the tool, which copies it into the extract; the "
       "checksum does not cover it",
       "rv-not-last"}}},
    {"second identifier string",
     [] {
         // The master's VPD behind a 5-byte identifier string of its own.
         auto image = master_image();
         std::vector<uint8_t> vpd = {0x82, 0x02, 0x00, 'i', 'd'};
         vpd.insert(vpd.end(), image.begin(), image.begin() + 123);
         std::copy(vpd.begin(), vpd.end(), image.begin());
         image[0x22 + 5 + 1] -= 5;  // VPD-R and RV end at 127 again
         image[0x35 + 5 + 2] -= 5;
         image[127] = 0x78;
         fix_rv_checksum(image, 0x35 + 5);
         return image;
     },
     0,
     {{5, "a second identifier string; harmless: the tool steps over it", "second-id-string"}}},
    // The VPD-R item and its last record (RV) end exactly at offset 128: the
    // scan for the absent SN ends there without a length error.
    {"VPD-R ending at 128 without SN",
     [] {
         ImageBuilder b(256);
         b.vpd(kId, {vpd_text("PN", "TV2-0001"), vpd_rv(76)}).fix_checksum();
         auto image = master_image();
         std::copy(b.bytes().begin(), b.bytes().begin() + 129, image.begin());
         return image;
     },
     0,
     {{0x00, "no SN keyword; -P -M leaves the serial number and the checksum as they are",
       "no-sn"}}},
    // MAC records from offset 128 on, the first byte behind the VPD area.
    {"MAC records right behind the VPD area",
     [] {
         ImageBuilder b(256);
         b.vpd(kId, {vpd_text("SN", "TV20001000000"), vpd_rv(70)}).fix_checksum();
         b.records(128, mac_records(0x0100, kMasterMac));
         return b.bytes();
     },
     0,
     {}},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CheckTable : public testing::TestWithParam<Case> {};

TEST_P(CheckTable, FindsExactlyTheBrokenRule) {
    const Case& c = GetParam();
    const auto findings = check_image(c.image(), c.size);
    std::string said;
    for (const Finding& f : findings)
        said += std::to_string(f.offset) + " " + f.rule + ": " + f.text + "\n";
    ASSERT_EQ(findings.size(), c.expected.size()) << said;
    for (size_t i = 0; i < findings.size(); ++i) {
        EXPECT_EQ(findings[i].offset, c.expected[i].offset) << findings[i].text;
        EXPECT_EQ(findings[i].text, c.expected[i].text);
        EXPECT_EQ(findings[i].rule, c.expected[i].rule) << findings[i].text;
    }
}

// What a finding causes, as fields a program decides on (the line refuses an
// image by them): the code of each command's ending it is the cause of, and
// whether the board gets no address. A finding behind one that ends every
// command causes nothing.
TEST(CheckFindings, CarryTheEndingsTheyCauseAndWhetherTheBoardGetsNoAddress) {
    using tv::talvoimg::Command;
    struct Expected {
        const char* image;                                          // a case of kCases
        std::vector<std::vector<std::pair<Command, int>>> endings;  // per finding
        std::vector<bool> no_address;
    };
    constexpr int kTooLong = 34, kVpd = 67, kSn = 68, kVerify = 17, kGone = 40;
    const Expected expected[] = {
        {"checksum wrong", {{}}, {false}},
        {"SN too short", {{{Command::program_mac, kSn}, {Command::compare, kVerify}}}, {false}},
        {"too long for the EEPROM",
         {{{Command::program, kTooLong},
           {Command::program_mac, kTooLong},
           {Command::compare, kTooLong},
           {Command::verify, kTooLong}}},
         {false}},
        {"too long, with an SN of 12 bytes behind",
         {{{Command::program, kTooLong},
           {Command::program_mac, kTooLong},
           {Command::compare, kTooLong},
           {Command::verify, kTooLong}},
          {},
          {}},
         {false, false, false}},
        {"subsystem record on the IDs",
         {{{Command::compare, kGone}, {Command::verify, kGone}, {Command::next_run, kGone}}},
         {false}},
        {"no MAC record", {{}}, {true}},
        {"no RV", {{{Command::program_mac, kVpd}, {Command::compare, kVerify}}}, {false}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.image);
        const Case* c = nullptr;
        for (const Case& k : kCases)
            if (std::string(k.name) == e.image) c = &k;
        ASSERT_NE(c, nullptr);
        const auto findings = check_image(c->image(), c->size);
        ASSERT_EQ(findings.size(), e.endings.size());
        for (size_t i = 0; i < findings.size(); ++i) {
            tv::talvoimg::Claims want{};
            for (const auto& [command, code] : e.endings[i]) want[static_cast<int>(command)] = code;
            EXPECT_EQ(findings[i].endings, want) << findings[i].text;
            EXPECT_EQ(findings[i].ends_a_command(), !e.endings[i].empty()) << findings[i].text;
            EXPECT_EQ(findings[i].no_address, e.no_address[i]) << findings[i].text;
        }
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
