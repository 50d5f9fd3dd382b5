// `talvoimg show`'s decoding: a malformed image is decoded as far as it goes
// and each problem is named at its offset; the loader's result and the
// stretches left over follow from the records and items found.
#include <gtest/gtest.h>

#include <functional>

#include "talvoimg/decode.h"
#include "tests/support/image_builder.h"

namespace {

using namespace testsupport;
using tv::talvoimg::decode;
using tv::talvoimg::Decoded;

// The VPD items as "kind@offset", and the keywords of VPD-R/VPD-W items as
// "  NAME@offset/length".
std::vector<std::string> items_of(const Decoded& d) {
    std::vector<std::string> out;
    for (const auto& item : d.vpd.items) {
        out.push_back(item.kind + "@" + std::to_string(item.offset));
        for (const auto& k : item.keywords)
            out.push_back("  " + k.name + "@" + std::to_string(k.offset) + "/" +
                          std::to_string(k.data.size()));
    }
    return out;
}

struct Problem {
    long offset;
    std::string text;
    bool operator==(const Problem&) const = default;
};

std::vector<Problem> problems_of(const Decoded& d) {
    std::vector<Problem> out;
    for (const auto& p : d.problems) out.push_back({p.offset, p.text});
    return out;
}

void PrintTo(const Problem& p, std::ostream* os) {
    *os << p.offset << ": " << p.text;
}

std::vector<uint8_t> changed(std::function<void(std::vector<uint8_t>&)> change) {
    auto image = master_image();
    change(image);
    return image;
}

struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> image;
    std::vector<std::string> items;
    std::vector<Problem> problems;
};

// master_image(): identifier string at 0 (31 characters), VPD-R at 0x22
// (length 90) with SN at 0x25 and RV at 0x35 (checksum at 0x38, 70 reserved
// bytes), end tag at 0x7f; "CONF" at 0x100, "P&G " at 0x200.
const std::vector<std::string> kMasterItems = {"id-string@0", "vpd-r@34", "  SN@37/13",
                                               "  RV@53/71", "end@127"};

const Case kCases[] = {
    {"good", [] { return master_image(); }, kMasterItems, {}},
    {"checksum wrong",
     [] { return changed([](auto& image) { image[0x38] ^= 0x01; }); },
     kMasterItems,
     {{0x38, "RV checksum 0xcd is wrong, 0xcc makes the VPD add up to 0"}}},
    {"cut inside the SN record",
     [] {
         auto image = master_image();
         image.resize(0x30);
         return image;
     },
     {"id-string@0", "vpd-r@34", "  SN@37/8"},
     {{0x22, "vpd-r length 90 runs past the end of the image"},
      {0x22, "VPD-R has no RV keyword"},
      {0x25, "keyword SN has 13 bytes, running past the end of VPD-R"},
      {0x30, "no end tag"},
      {0x30, "no \"CONF\" header on a 256-byte boundary"}}},
    {"keyword longer than its item",
     [] { return changed([](auto& image) { image[0x27] = 0x60; }); },
     {"id-string@0", "vpd-r@34", "  SN@37/87", "end@127"},
     {{0x22, "VPD-R has no RV keyword"},
      {0x25, "keyword SN has 96 bytes, running past the end of VPD-R"}}},
    {"unknown tag in place of the end tag",
     [] { return changed([](auto& image) { image[0x7f] = 0x00; }); },
     {"id-string@0", "vpd-r@34", "  SN@37/13", "  RV@53/71"},
     {{0x7f, "unknown VPD tag 0x00"}}},
    {"VPD-W behind VPD-R",
     [] {
         return changed([](auto& image) {
             const uint8_t vpd_w[] = {0x91, 0x05, 0x00, 'Y', 'A', 0x02, 'h', 'i', 0x78};
             std::copy(std::begin(vpd_w), std::end(vpd_w), image.begin() + 0x7f);
         });
     },
     {"id-string@0", "vpd-r@34", "  SN@37/13", "  RV@53/71", "vpd-w@127", "  YA@130/2", "end@135"},
     {}},
    {"no CONF header",
     [] { return changed([](auto& image) { image[0x104] = 'X'; }); },
     kMasterItems,
     {{0x100, "no \"CONF\" header on a 256-byte boundary"}}},
    {"record outside the register file",
     [] {
         return changed([](auto& image) {
             image[0x20a] = 0xfe;  // P&G record 0x0150 becomes 0x3ffe
             image[0x20b] = 0x3f;
         });
     },
     kMasterItems,
     {{0x208, "register offset 0x3ffe lies outside the register file"}}},
    {"blank image",
     [] { return std::vector<uint8_t>(512, 0xFF); },
     {},
     {{0x100, "no \"CONF\" header on a 256-byte boundary"}}},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class DecodeTable : public testing::TestWithParam<Case> {};

TEST_P(DecodeTable, ItemsAndProblemsAtTheirOffsets) {
    const Decoded d = decode(GetParam().image());
    EXPECT_EQ(items_of(d), GetParam().items);
    EXPECT_EQ(problems_of(d), GetParam().problems);
}

INSTANTIATE_TEST_SUITE_P(Images, DecodeTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

std::string mac_of(const tv::talvoimg::LoadedMac& m) {
    if (!m.address) return "unset";
    std::string text;
    for (uint8_t b : *m.address) text += std::to_string(b) + ".";
    return text;
}

TEST(Decode, LoaderResultAndUnusedStretchesOfTheMaster) {
    const Decoded d = decode(master_image());
    ASSERT_EQ(d.macs.size(), 3u);
    EXPECT_EQ(mac_of(d.macs[0]), "2.95.60.0.0.0.");
    EXPECT_EQ(mac_of(d.macs[1]), "2.95.60.0.0.1.");
    EXPECT_EQ(mac_of(d.macs[2]), "2.95.60.0.0.2.");
    ASSERT_EQ(d.ids.size(), 2u);  // the two places of the configuration-space mirror
    EXPECT_EQ(d.ids[0].subsystem_vendor_id, 0x1F5A);
    EXPECT_EQ(d.ids[0].subsystem_id, 0x0001);
    EXPECT_FALSE(d.ids[1].subsystem_vendor_id || d.ids[1].subsystem_id);
    ASSERT_EQ(d.vpd.checksum.has_value(), true);
    EXPECT_TRUE(d.vpd.checksum->ok());
    std::vector<std::string> unused;
    for (const auto& s : d.unused)
        unused.push_back(std::to_string(s.offset) + "+" + std::to_string(s.length) + " " + s.kind);
    EXPECT_EQ(unused, (std::vector<std::string>{"128+128 zero", "352+160 zero", "536+488 zero"}));
}

TEST(Decode, LoaderSkipsAnAreaWithoutHeaderAndHalfWrittenAddresses) {
    ImageBuilder b(1024);
    b.vpd("x", {vpd_text("SN", "TV20001000000"), vpd_rv(4)}).fix_checksum();
    // Only bytes 0-3 of MAC address 2; MAC address 1 only in the area without header.
    b.area(256, "CONF", {{0x0108, 0x113c5f02}, {0x1C2C, 0x00021F5A}});
    b.records(512, mac_records(0x0100, kMasterMac));
    b.put(0x300, {0xAB, 0xFF});
    const Decoded d = decode(b.bytes());
    ASSERT_EQ(d.areas.size(), 2u);
    EXPECT_TRUE(d.areas[0].loaded);
    EXPECT_FALSE(d.areas[1].header_found || d.areas[1].loaded);
    EXPECT_EQ(d.areas[1].records.size(), 2u);  // walked all the same, as the extract walks it
    EXPECT_EQ(d.areas[1].records[0].name, "MAC address 1, bytes 0-3");
    EXPECT_EQ(mac_of(d.macs[0]), "unset");
    EXPECT_EQ(mac_of(d.macs[1]), "unset");
    EXPECT_EQ(d.ids[0].subsystem_id, 0x0002);
    const auto data = std::find_if(d.unused.begin(), d.unused.end(),
                                   [](const auto& s) { return s.kind == "data"; });
    ASSERT_NE(data, d.unused.end());
    EXPECT_EQ(data->offset, 0x210);  // zeros from the end of the run to 0x2ff, then AB FF
    EXPECT_EQ(data->offset + data->length, 1024);
}

// The last register a record can write, 0x3ffc (its four bytes end the
// register file), lies inside it; 0x3ffd does not.
TEST(Decode, TheLastRegisterRecordIsInsideTheRegisterFile) {
    for (uint16_t reg : {uint16_t{0x3FFC}, uint16_t{0x3FFD}}) {
        ImageBuilder b(512);
        b.area(256, "CONF", {{reg, 0x00000001}});
        const auto d = tv::talvoimg::decode(b.bytes());
        bool outside = false;
        for (const auto& p : d.problems)
            outside = outside || p.text.find("outside the register file") != std::string::npos;
        EXPECT_EQ(outside, reg == 0x3FFD) << std::hex << reg;
    }
}

}  // namespace
