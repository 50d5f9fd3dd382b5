// `talvoimg diff`: which fields differ, and with --ignore-board the verdict
// of the comparison that leaves out the board-specific fields.
#include <gtest/gtest.h>

#include <algorithm>

#include "talvoimg/diff.h"
#include "talvoimg/patch_file.h"
#include "tests/support/image_builder.h"

namespace {

using namespace testsupport;
using tv::talvoimg::diff_images;

std::vector<std::string> fields(const tv::talvoimg::DiffResult& r) {
    std::vector<std::string> out;
    for (const auto& d : r.differences) out.push_back(d.field);
    return out;
}

std::vector<uint8_t> patched(const std::string& mac) {
    auto r = tv::talvoimg::patch_image(master_image(), mac, 2, 0);
    EXPECT_EQ(r.error, "");
    return r.image;
}

struct Case {
    const char* name;
    std::vector<uint8_t> (*change)();
    bool equal_ignoring_board;
    std::vector<std::string> all;    // fields without --ignore-board
    std::vector<std::string> board;  // fields with --ignore-board
};

// master_image(): SN at 0x25, RV checksum at 0x38, P&G record 0x0150 at 0x208.
const Case kCases[] = {
    {"another board",
     [] { return patched("025f3c112233"); },
     true,
     {"vpd-r SN", "vpd-r RV", "MAC address 1", "MAC address 2", "MAC address 3",
      "MAC address 1 (copy)", "MAC address 2 (copy)"},
     {}},
    {"serial-number head",
     [] {
         auto image = master_image();
         image[0x25 + 3] = 'X';  // first character of the serial number
         return image;
     },
     false,
     {"vpd-r SN"},
     {"vpd-r SN"}},
    {"plain record",
     [] {
         auto image = master_image();
         image[0x208 + 4] = 0x02;
         return image;
     },
     false,
     {"P&G record 0x0150"},
     {"P&G record 0x0150"}},
    {"byte behind the areas",
     [] {
         auto image = master_image();
         image[0x300] = 0xAA;
         return image;
     },
     true,
     {"bytes 0x300-0x300"},
     {}},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class DiffTable : public testing::TestWithParam<Case> {};

TEST_P(DiffTable, FieldsAndVerdict) {
    const Case& c = GetParam();
    const auto b = c.change();
    const auto all = diff_images(master_image(), b, false);
    EXPECT_FALSE(all.equal);
    EXPECT_EQ(fields(all), c.all);
    const auto board = diff_images(master_image(), b, true);
    EXPECT_EQ(board.equal, c.equal_ignoring_board);
    if (!board.equal) {
        EXPECT_EQ(fields(board), c.board);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, DiffTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(Diff, ShorterImageIsZeroFilledAsTheToolFillsIt) {
    auto full = master_image();
    std::vector<uint8_t> cut(full.begin(), full.begin() + 600);  // zeros behind 0x218
    EXPECT_EQ(fields(diff_images(full, cut, false)), std::vector<std::string>{"size"});
    EXPECT_TRUE(diff_images(full, cut, true).equal);
}

// Files longer than any EEPROM are compared to their end: the bytes behind
// 2048 are listed like any others.
TEST(Diff, BytesBehindTheLargestEepromAreCompared) {
    std::vector<uint8_t> a = master_image(), b = master_image();
    a.resize(2100, 0x00);
    b.resize(2100, 0x00);
    b[2080] = 0x5A;
    const auto r = diff_images(a, b, false);
    EXPECT_FALSE(r.equal);
    EXPECT_EQ(fields(r), std::vector<std::string>{"bytes 0x820-0x820"});
    try {
        diff_images(a, b, true);
        ADD_FAILURE() << "an image the tool refuses was compared";
    } catch (const tv::talvoimg::NotComparable& e) {
        EXPECT_TRUE(e.too_long);
        EXPECT_EQ(e.which, 0);
    }
}

// A byte that only one image's extract covers still counts: behind A's end
// tag, inside the stretch its extract copies up to offset 127, against an
// image B without VPD, whose extract covers none of it.
TEST(Diff, IgnoreBoardKeepsAByteOnlyOneExtractCovers) {
    ImageBuilder b(1024);
    b.vpd("x", {vpd_text("SN", "TV20001000000"), vpd_rv(4)}).fix_checksum();
    b.area(256, "CONF", mac_records(0x0100, kMasterMac));
    std::vector<uint8_t> a = b.bytes();
    a[0x70] = 0xAA;
    std::vector<uint8_t> no_vpd = a;
    std::fill(no_vpd.begin(), no_vpd.begin() + 8, 0xFF);
    std::fill(no_vpd.begin() + 8, no_vpd.begin() + 128, 0x00);
    const auto r = diff_images(a, no_vpd, true);
    EXPECT_FALSE(r.equal);
    const auto listed = fields(r);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "bytes 0x70-0x70"), listed.end())
        << testing::PrintToString(listed);
}

TEST(Diff, IgnoreBoardRefusesAnImageTheComparisonCannotUse) {
    ImageBuilder b(1024);
    b.vpd("x", {vpd_text("SN", "TV2000100000"), vpd_rv(100)});
    EXPECT_THROW(diff_images(master_image(), b.bytes(), true), tv::talvoimg::NotComparable);
}

}  // namespace
