// Image layout: area headers, the VPD keyword scan and the verification
// extract.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/exit.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "tests/support/image_builder.h"
#include "tests/support/in_process.h"
#include "tests/support/machine_builder.h"

namespace {

using namespace testsupport;
namespace mt = tv::mtutil;
using Bytes = std::vector<uint8_t>;

class ImageTest : public testing::Test {
protected:
    void SetUp() override {
        testsupport::reset_all_state();
        previous_ = tv::set_exit_handler(tv::throw_program_exit);
    }
    void TearDown() override { tv::set_exit_handler(previous_); }

private:
    tv::ExitHandler previous_ = nullptr;
};

struct Ending {
    int status = -1;  // -1: the call returned
    std::string error;
};

Ending RunToEnd(const std::function<void()>& call) {
    Ending e;
    testing::internal::CaptureStderr();
    try {
        call();
    } catch (const tv::ProgramExit& exit) {
        e.status = exit.status;
    }
    e.error = testing::internal::GetCapturedStderr();
    return e;
}

struct Result {
    int code;
    Bytes extract;
};

Result Extract(const Bytes& image) {
    Bytes out(mt::kVerifyExtractMax);
    int32_t count = -1;
    const int code = mt::SetupDataForVerification(image.data(), static_cast<int32_t>(image.size()),
                                                  out.data(), &count);
    out.resize(static_cast<size_t>(count));
    return {code, out};
}

Bytes Concat(const Bytes& image, const std::vector<std::pair<size_t, size_t>>& ranges) {
    Bytes out;
    for (auto [from, to] : ranges) out.insert(out.end(), image.begin() + from, image.begin() + to);
    return out;
}

// Fills the VPD area behind the end tag with further end tags, so that a
// search for a missing keyword ends at offset 128 instead of an unknown tag.
void PadVpdArea(Bytes& image, size_t end_tag) {
    for (size_t i = end_tag + 1; i < 128; ++i) image[i] = 0x78;
}

// 512 bytes: identifier "T2" (0..4), VPD-R (5..7), SN (8..23), RV with three
// reserved bytes (24..30), end tag (31); "CONF" at 256 with the MAC records
// of 0x0100/0x0104 and a record for 0x0150; byte 288 is no record.
Bytes ExampleImage() {
    ImageBuilder b(512);
    b.vpd("T2", {vpd_text("SN", "TV2000A112233"), vpd_rv(3)}).fix_checksum();
    auto mac = mac_records(0x0100, kMasterMac);
    b.area(256, "CONF", {mac[0], mac[1], {0x0150, 0x12345678}});
    return b.bytes();
}

TEST_F(ImageTest, ExtractOfExampleImageLeavesOutTailChecksumAndMacRecords) {
    const Bytes image = ExampleImage();
    ASSERT_EQ(mt::FindVpdKey(image.data(), "SN"), 8);
    ASSERT_EQ(mt::FindVpdKey(image.data(), "RV"), 24);
    const Result r = Extract(image);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.extract.size(), 37u + 100u);
    EXPECT_EQ(r.extract, Concat(image, {{0, 18}, {24, 27}, {28, 128}, {256, 264}, {280, 288}}));
    EXPECT_EQ(image, ExampleImage()) << "the image itself must stay unchanged";
}

TEST_F(ImageTest, FindRomSectionLooksOnlyAtBoundariesBelowTheLength) {
    struct Case {
        const char* name;
        std::vector<size_t> headers;
        int32_t length;
        int result;
        int32_t offset;  // 4711: left untouched
    } cases[] = {
        {"default place", {256}, 1024, 0, 256},
        {"other boundary", {512}, 1024, 0, 512},
        {"offset 0", {0}, 1024, 0, 0},
        {"last boundary", {768}, 1024, 0, 768},
        {"first of two", {512, 256}, 1024, 0, 256},
        {"off boundary", {264}, 1024, 1, 4711},
        {"at the length", {1024}, 1024, 1, 4711},
        {"none", {}, 1024, 1, 4711},
    };
    for (const Case& c : cases) {
        ImageBuilder b(2048);
        for (size_t h : c.headers) b.area(h, "CONF", {});
        int32_t offset = 4711;
        EXPECT_EQ(mt::FindRomSection(b.bytes().data(), c.length, mt::ConfigAreaIdStr, &offset),
                  c.result)
            << c.name;
        EXPECT_EQ(offset, c.offset) << c.name;
    }
    // The second header differs in its last byte (a blank), so it is not "CONF".
    Bytes pig = ImageBuilder(1024).area(256, "P&G ", {}).bytes();
    int32_t offset = 0;
    EXPECT_EQ(mt::FindRomSection(pig.data(), 1024, mt::ConfigAreaIdStr, &offset), 1);
    EXPECT_EQ(mt::FindRomSection(pig.data(), 1024, mt::PigAreaIdStr, &offset), 0);
    EXPECT_EQ(offset, 256);
}

TEST_F(ImageTest, HasVpdLooksAtTheFirstEightBytes) {
    struct Case {
        Bytes head;
        bool vpd;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {{0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00}, false},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0x82}, false},
        {{0, 0, 0, 0, 0, 0, 0, 0x01}, true},
        {{0x82, 0, 0, 0, 0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        Bytes image(256, 0x00);
        std::copy(c.head.begin(), c.head.end(), image.begin());
        EXPECT_EQ(tv::image::has_vpd(image.data()), c.vpd) << testing::PrintToString(c.head);
    }
}

TEST_F(ImageTest, FindVpdKeySearchesOnlyVpdRRecords) {
    const Bytes master = master_image();
    // "SN" only in the identifier text, an RV record, end tag padded to 128.
    ImageBuilder b(256);
    b.vpd("SN in the name", {vpd_rv(3)});
    Bytes name_only = b.bytes();
    PadVpdArea(name_only, b.end_tag());
    // A record is found by its name, whatever its own length byte claims.
    Bytes long_record(256, 0x00);
    const Bytes long_head = {0x90, 0x7D, 0x00, 'S', 'N', 200};
    std::copy(long_head.begin(), long_head.end(), long_record.begin());
    struct Case {
        const char* name;
        const Bytes& image;
        const char* keyword;
        int offset;
    } cases[] = {
        {"SN", master, "SN", 37},
        {"RV", master, "RV", 53},
        {"missing keyword", master, "PN", -1},
        {"names are case-sensitive", master, "sn", -1},
        {"only two characters count", master, "SNX", 37},
        {"identifier text is skipped", name_only, "SN", -1},
        {"matching record runs past 128", long_record, "SN", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mt::FindVpdKey(c.image.data(), c.keyword), c.offset) << c.name;
}

TEST_F(ImageTest, MalformedVpdEndsTheRunWithCode67) {
    const std::string length = "ERROR 067: VPD length error\n";
    const std::string unknown = "ERROR 067: Unknown VPD code\n";
    struct Case {
        const char* name;
        Bytes head;
        const char* keyword;
        const std::string& error;
    } cases[] = {
        {"VPD-R item past 128", {0x90, 0x7E, 0x00}, "SN", length},
        {"record steps past 128", {0x90, 0x7D, 0x00, 'A', 'B', 200}, "SN", length},
        {"VPD-W", {0x82, 0x01, 0x00, 'X', 0x91, 0x00, 0x00}, "SN", unknown},
        {"erased", {0xFF}, "SN", unknown},
        {"zero behind the end tag", {0x82, 0x00, 0x00, 0x78, 0x00}, "RV", unknown},
    };
    for (const Case& c : cases) {
        Bytes image(256, 0x00);
        std::copy(c.head.begin(), c.head.end(), image.begin());
        const Ending e = RunToEnd([&] { mt::FindVpdKey(image.data(), c.keyword); });
        EXPECT_EQ(e.status, 67) << c.name;
        EXPECT_EQ(e.error, c.error) << c.name;
    }
    // The extract meets the same ending.
    Bytes image(512, 0x00);
    image[0] = 0x90;
    image[1] = 0x7E;
    const Ending e = RunToEnd([&] { Extract(image); });
    EXPECT_EQ(e.status, 67);
    EXPECT_EQ(e.error, length);
}

TEST_F(ImageTest, FindVpdKeyReadsNoFurtherThanOffset129) {
    // Buffers of exactly 130 bytes: the sanitizer build catches any read
    // behind them; the outcomes show the tail was interpreted as intended.
    struct Case {
        const char* name;
        size_t from;  // bytes before it are end tags
        Bytes tail;
        int status;  // -1: returned
        int offset;  // what it returned
    } cases[] = {
        {"VPD-R header at 125", 125, {0x90, 0x00, 0x00}, -1, -1},
        {"VPD-R header at 127", 127, {0x90, 0x00, 0x00}, 67, -1},
        {"identifier at 127", 127, {0x82, 0x10, 0x00}, -1, -1},
        {"end tag at 127", 127, {0x78, 0x00, 0x00}, -1, -1},
        {"other record at 127", 124, {0x90, 0x01, 0x00, 'A', 'B', 0x00}, 67, -1},
        {"matching record at 127", 124, {0x90, 0x01, 0x00, 'S', 'N', 0x00}, -1, 127},
    };
    for (const Case& c : cases) {
        Bytes image(130, 0x78);
        std::copy(c.tail.begin(), c.tail.end(), image.begin() + static_cast<ptrdiff_t>(c.from));
        const Ending e = RunToEnd([&] { EXPECT_EQ(mt::FindVpdKey(image.data(), "SN"), c.offset); });
        EXPECT_EQ(e.status, c.status) << c.name;
    }
}

// The extract length of the master image's VPD alone.
size_t MasterVpdPart() {
    Bytes vpd_only = master_image();
    std::fill(vpd_only.begin() + 128, vpd_only.end(), 0x00);
    return Extract(vpd_only).extract.size();
}

TEST_F(ImageTest, ExtractWalksAreasFromTheirHeadersOrDefaults) {
    const Bytes master = master_image();
    const size_t vpd = MasterVpdPart();
    const std::vector<ConfigRecord> two = {{0x0150, 1}, {0x0154, 2}};
    const Bytes vpd_head(master.begin(), master.begin() + 128);
    auto image = [&](size_t size, bool with_vpd) {
        ImageBuilder b(size, with_vpd ? 0x00 : 0xFF);
        if (with_vpd) b.put(0, vpd_head);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        size_t count;
    } cases[] = {
        {"erased EEPROM", Bytes(2048, 0xFF), 0},
        {"blank EEPROM", Bytes(2048, 0x00), 0},
        {"erased VPD, CONF area", image(1024, false).area(256, "CONF", two).bytes(), 3 * 8},
        {"master", master, vpd + 2 * 8 + 3 * 8},  // CONF header + subsystem IDs, P&G area
        {"no CONF header", image(512, true).records(256, two).bytes(), vpd + 2 * 8},
        {"nothing at 256", image(512, true).bytes(), vpd},
        {"CONF off boundary", image(512, true).area(264, "CONF", two).bytes(), vpd},
        {"CONF at 512, walked for both areas", image(1024, true).area(512, "CONF", two).bytes(),
         vpd + 2 * 3 * 8},
        {"no P&G header", image(1024, true).records(512, two).bytes(), vpd + 2 * 8},
        {"P&G at 256 in 512 bytes", image(512, true).area(256, "P&G ", two).bytes(), vpd + 3 * 8},
        {"P&G at 256 in 1024 bytes", image(1024, true).area(256, "P&G ", two).bytes(),
         vpd + 2 * 3 * 8},
        {"run reaches the end",
         image(512, true).records(256, std::vector<ConfigRecord>(32, {0x0150, 1})).bytes(),
         vpd + 32 * 8},
    };
    for (const Case& c : cases) {
        const Result r = Extract(c.bytes);
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(r.extract.size(), c.count) << c.name;
    }
}

TEST_F(ImageTest, ExtractsDifferOnlyOutsideBoardSpecificFields) {
    const Bytes master = master_image();
    const size_t sn = 37, rv = 53, conf = 256, pig = 512;
    struct Case {
        const char* name;
        size_t offset;
        uint8_t flip;
        bool equal;
    } cases[] = {
        {"MAC 1 value", conf + 8 + 4, 0x01, true},
        {"MAC 3 high part", conf + 6 * 8 + 5, 0x01, true},
        {"MAC 2 copy", conf + 10 * 8 + 7, 0x01, true},
        {"MAC record control byte", conf + 8 + 1, 0x01, true},
        {"first tail character", sn + 10, 0x01, true},
        {"last tail character", sn + 15, 0x01, true},
        {"checksum", rv + 3, 0x01, true},
        {"between VPD and CONF", 200, 0x01, true},
        {"behind the CONF run", conf + 12 * 8 + 1, 0x01, true},
        {"identifier text", 5, 0x01, false},
        {"VPD-R header", 35, 0x01, false},
        {"serial number head", sn + 9, 0x01, false},
        {"RV length byte", rv + 2, 0x02, false},
        {"first reserved byte", rv + 4, 0x01, false},
        {"end tag", 127, 0x78, false},
        {"subsystem IDs record", conf + 11 * 8 + 4, 0x01, false},
        {"CONF header", conf + 4, 0x20, false},
        {"MAC address moved to 0x0150", conf + 8 + 2, 0x50, false},
        {"P&G record", pig + 8 + 4, 0x01, false},
        {"record behind the CONF run", conf + 12 * 8, 0x55, false},
    };
    const Result base = Extract(master);
    ASSERT_EQ(base.code, 0);
    for (const Case& c : cases) {
        Bytes changed = master;
        changed[c.offset] ^= c.flip;
        const Result r = Extract(changed);
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(r.extract == base.extract, c.equal) << c.name;
    }
}

TEST_F(ImageTest, ImagesThatCannotBeVerified) {
    const std::string tail13 = "TV2000A112233";
    auto vpd = [](std::vector<VpdKeyword> keywords) {
        ImageBuilder b(512);
        b.vpd("T2", keywords);
        Bytes image = b.bytes();
        PadVpdArea(image, b.end_tag());
        return image;
    };
    struct Case {
        const char* name;
        Bytes image;
        int32_t length;
    } cases[] = {
        {"SN of 12 characters", vpd({vpd_text("SN", "TV2000112233"), vpd_rv(3)}), 512},
        {"SN behind RV", vpd({vpd_rv(3), vpd_text("SN", tail13)}), 512},
        {"no RV", vpd({vpd_text("SN", tail13)}), 512},
        {"RV without checksum byte", vpd({vpd_text("SN", tail13), {"RV", {}}}), 512},
        {"length below the smallest EEPROM", master_image(), 128},
        {"length beyond the largest EEPROM", Bytes(4096, 0x00), 2049},
    };
    for (const Case& c : cases) {
        Bytes out(mt::kVerifyExtractMax);
        int32_t count = -1;
        EXPECT_EQ(mt::SetupDataForVerification(c.image.data(), c.length, out.data(), &count), -1)
            << c.name;
        EXPECT_GE(count, 0) << c.name;
    }
    // Without SN the VPD is copied up to RV's length byte and from RV + 4.
    const Bytes no_sn = vpd({vpd_rv(3)});
    EXPECT_EQ(Extract(no_sn).extract, Concat(no_sn, {{0, 11}, {12, 128}}));
}

TEST_F(ImageTest, WorstCaseExtractFitsTheDestination) {
    // VPD, no CONF header, a P&G header at 256 and records up to the end:
    // both areas are walked from 256 over 224 records each.
    const Bytes master = master_image();
    ImageBuilder b(2048);
    b.put(0, Bytes(master.begin(), master.begin() + 128));
    b.area(256, "P&G ", std::vector<ConfigRecord>(223, {0x0150, 0xA5A5A5A5}));
    const Result r = Extract(b.bytes());  // destination of exactly kVerifyExtractMax
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.extract.size(), MasterVpdPart() + 2 * 224 * 8);
    EXPECT_LE(r.extract.size(), static_cast<size_t>(mt::kVerifyExtractMax));
}

TEST_F(ImageTest, MasterImageIsWellFormedAndMatchesTheExamplesFile) {
    const Bytes master = master_image();
    ASSERT_EQ(master.size(), 1024u);
    EXPECT_EQ(byte_sum(master, 53 + 4), 0);
    EXPECT_EQ(Extract(master).code, 0);
    int32_t pig = 0;
    EXPECT_EQ(mt::FindRomSection(master.data(), 1024, mt::PigAreaIdStr, &pig), 0);
    EXPECT_EQ(pig, 512);

    const auto file =
        std::filesystem::path(__FILE__).parent_path() / "../../../examples/master.raw";
    // Setting TALVOVPD_UPDATE_EXAMPLES rewrites the file from the builder.
    if (std::getenv("TALVOVPD_UPDATE_EXAMPLES")) write_file(file, master);
    EXPECT_EQ(read_file(file), master) << "examples/master.raw differs from master_image()";
}

}  // namespace
