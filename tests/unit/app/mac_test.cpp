// MAC text parsing, address increment, the MAC patch step and the VPD patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/exit.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "tests/support/image_builder.h"
#include "tests/support/in_process.h"

namespace {

using namespace testsupport;
namespace mt = tv::mtutil;
namespace tool = tv::talvovpd;
using Bytes = std::vector<uint8_t>;

// The parts of the run's state the cases work on.
tv::talvovpd::Options& options = tv::talvovpd::state.options;
tv::talvovpd::Adapter& adapter = tv::talvovpd::state.adapter;
tv::talvovpd::Eeprom& eeprom = tv::talvovpd::state.eeprom;

// What a call printed and how it ended.
struct Captured {
    int status = -1;  // -1: the call returned
    std::string out;
    std::string err;
};

Captured Capture(const std::function<void()>& call) {
    Captured r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        call();
    } catch (const tv::ProgramExit& exit) {
        r.status = exit.status;
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// A status line: the text before the status, blanks up to column 54, the
// status word in brackets from column 55.
std::string Status(const std::string& before, const std::string& word) {
    return before + std::string(54 - before.size(), ' ') + "[" + word + "]\n";
}

class MacTest : public testing::Test {
protected:
    void SetUp() override {
        testsupport::reset_all_state();
        previous_ = tv::set_exit_handler(tv::throw_program_exit);
    }
    void TearDown() override { tv::set_exit_handler(previous_); }

    // Loads an image into RawDataBuffer as the file reader does.
    static void Load(const Bytes& image) {
        std::fill(std::begin(eeprom.RawDataBuffer), std::end(eeprom.RawDataBuffer), 0x00);
        std::copy(image.begin(), image.end(), eeprom.RawDataBuffer);
        eeprom.RawLen = static_cast<int32_t>(image.size());
    }
    static Bytes Image() { return Bytes(eeprom.RawDataBuffer, eeprom.RawDataBuffer + 1024); }
    static void SetMac(const char* text) {
        std::snprintf(options.mac_addr, sizeof options.mac_addr, "%s", text);
    }

private:
    tv::ExitHandler previous_ = nullptr;
};

// The MAC patch step on the run's state.
void patch_step() {
    tool::PatchMacAddress(options, adapter, eeprom);
}

std::string Hex(const uint8_t* bytes, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        s += buf;
    }
    return s;
}

TEST(ParseHexString, ConvertsDigitsAndChecksTheRest) {
    struct Case {
        const char* text;
        int digits;
        int result;
        const char* bytes;  // hex of the bytes written, sentinel 0xEE elsewhere
    } cases[] = {
        {"025f3c112233", 12, 0, "025f3c112233"},
        {"025F3C11aAbB", 12, 0, "025f3c11aabb"},
        {"025f3c112233 \t\r\n\v\f", 12, 0, "025f3c112233"},
        {"025f3c112233x", 12, -2, "025f3c112233"},
        {"025f3c112233  x", 12, -2, "025f3c112233"},
        {"025f3c11223g", 12, -1, "025f3c1122ee"},
        {"025f3c11223", 12, -1, "025f3c1122ee"},
        {"", 12, -1, "eeeeeeeeeeee"},
        {"abc", 3, 0, "abeeeeeeeeee"},  // an odd last digit is not stored
        {"ab:cd", 2, -2, "abeeeeeeeeee"},
    };
    for (const Case& c : cases) {
        uint8_t bytes[6];
        std::memset(bytes, 0xEE, sizeof bytes);
        EXPECT_EQ(mt::ParseHexString(c.text, bytes, c.digits), c.result) << c.text;
        EXPECT_EQ(Hex(bytes, 6), c.bytes) << c.text;
    }
}

TEST(IncMacAddress, CountsInTheLowThreeBytes) {
    struct Case {
        std::array<uint8_t, 6> before;
        int result;
        std::array<uint8_t, 6> after;
    } cases[] = {
        {{0x02, 0x5F, 0x3C, 0x11, 0x22, 0x33}, 0, {0x02, 0x5F, 0x3C, 0x11, 0x22, 0x34}},
        {{0x02, 0x5F, 0x3C, 0x11, 0x22, 0xFF}, 0, {0x02, 0x5F, 0x3C, 0x11, 0x23, 0x00}},
        {{0x02, 0x5F, 0x3C, 0x11, 0xFF, 0xFF}, 0, {0x02, 0x5F, 0x3C, 0x12, 0x00, 0x00}},
        {{0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}, 0, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01}},
        {{0x02, 0x5F, 0x3C, 0xFF, 0xFF, 0xFE}, 0, {0x02, 0x5F, 0x3C, 0xFF, 0xFF, 0xFF}},
        {{0x02, 0x5F, 0x3C, 0xFF, 0xFF, 0xFF}, -1, {0x02, 0x5F, 0x3C, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        auto address = c.before;
        EXPECT_EQ(mt::IncMacAddress(address.data()), c.result) << Hex(c.before.data(), 6);
        EXPECT_EQ(address, c.after) << Hex(c.before.data(), 6);
    }
}

// The value bytes each MAC record of an image must hold for addresses 1..3.
void ExpectMacRecords(const Bytes& image, const std::array<std::string, 3>& mac,
                      const std::string& label) {
    int seen = 0;
    for (size_t off = 0; off + 8 <= image.size(); off += 8) {
        if (image[off] != 0x55) continue;
        const mt::MacRecord* r = tv::image::find_mac_record(tv::image::record_address(&image[off]));
        if (!r) continue;
        ++seen;
        const std::string& a = mac[r->mac];
        const std::string want = r->part == 0 ? a.substr(0, 8) : a.substr(8, 4) + "0000";
        EXPECT_EQ(Hex(&image[off + 4], 4), want) << label << " record at " << off;
    }
    EXPECT_EQ(seen, 10) << label;
}

TEST_F(MacTest, PatchWritesDerivedAddressesTailAndChecksum) {
    struct Case {
        const char* text;
        int ports;
        std::array<std::string, 3> mac;
        const char* tail;
    } cases[] = {
        {"025f3c112233", 2, {"025f3c112233", "025f3c112234", "025f3c112235"}, "112233"},
        {"025f3c112233", 1, {"025f3c112233", "025f3c112233", "025f3c112233"}, "112233"},
        {"025f3c11ffff", 2, {"025f3c11ffff", "025f3c120000", "025f3c120001"}, "11FFFF"},
        {"025f3cfffffe", 1, {"025f3cfffffe", "025f3cfffffe", "025f3cfffffe"}, "FFFFFE"},
        {"025F3C0aBc0D", 2, {"025f3c0abc0d", "025f3c0abc0e", "025f3c0abc0f"}, "0ABC0D"},
    };
    const Bytes master = master_image();
    const size_t sn = 37, rv = 53;
    for (const Case& c : cases) {
        const std::string label = std::string(c.text) + " ports " + std::to_string(c.ports);
        Load(master);
        SetMac(c.text);
        adapter.mac_num = c.ports;
        const Captured run = Capture(patch_step);
        ASSERT_EQ(run.status, -1) << label << run.err;
        const Bytes image = Image();
        ExpectMacRecords(image, c.mac, label);
        EXPECT_EQ(std::string(image.begin() + sn + 10, image.begin() + sn + 16), c.tail) << label;
        EXPECT_EQ(std::string(image.begin() + sn + 3, image.begin() + sn + 10), "TV20001") << label;
        EXPECT_EQ(byte_sum(image, rv + 4), 0) << label;
        // Nothing else changed: only MAC values, the tail and the checksum.
        for (size_t i = 0; i < image.size(); ++i) {
            const bool mac_value = i >= 256 + 8 && i < 256 + 88 && i % 8 >= 4;
            const bool vpd_field = (i >= sn + 10 && i < sn + 16) || i == rv + 3;
            if (!mac_value && !vpd_field) {
                EXPECT_EQ(image[i], master[i]) << label << " at " << i;
            }
        }
    }
}

TEST_F(MacTest, PatchCoversEveryAlignedRecordBelowRawLen) {
    // MAC records outside the areas: aligned below RawLen (patched), off the
    // 8-byte grid (not), and behind RawLen (not).
    struct Case {
        size_t offset;
        int32_t raw_len;
        bool patched;
    } cases[] = {
        {136, 1024, true}, {1016, 1024, true}, {140, 1024, false},
        {296, 300, true},  {304, 300, false},  {1024, 1024, false},
    };
    for (const Case& c : cases) {
        Bytes image(2048, 0x00);
        const auto rec = record_bytes({0x0F24, 0xAAAAAAAA});
        std::copy(rec.begin(), rec.end(), image.begin() + static_cast<ptrdiff_t>(c.offset));
        std::copy(image.begin(), image.end(), eeprom.RawDataBuffer);
        eeprom.RawLen = c.raw_len;
        SetMac("025f3c112233");
        const Captured run = Capture(patch_step);
        ASSERT_EQ(run.status, -1) << c.offset;
        EXPECT_EQ(Hex(eeprom.RawDataBuffer + c.offset + 4, 4), c.patched ? "025f3c11" : "aaaaaaaa")
            << c.offset << " with RawLen " << c.raw_len;
    }
}

TEST_F(MacTest, PatchRefusesBadAddressesBeforeTouchingTheImage) {
    struct Case {
        const char* text;
        int ok;
        int ports;
        const char* error;
    } cases[] = {
        {"025f3c1122", 0, 2, "ERROR 001: MAC address hast wrong format.\n\n"},
        {"025f3c11223g", 1, 2, "ERROR 004: Illegal hex character or line too short\n\n"},
        {"025f3c11223", 1, 2, "ERROR 004: Illegal hex character or line too short\n\n"},
        {"025f3c112233x", 1, 2, "ERROR 004: End of line expected\n\n"},
        {"025f3cfffffe", 1, 2, "ERROR 063: MAC address increment failed. End of address range\n\n"},
        {"025f3cffffff", 1, 2, "ERROR 063: MAC address increment failed. End of address range\n\n"},
    };
    const Bytes master = master_image();
    tv::mtutil::set_verbose(true);
    for (const Case& c : cases) {
        Load(master);
        SetMac(c.text);
        options.mac_addr_ok = c.ok;
        adapter.mac_num = c.ports;
        const Captured run = Capture(patch_step);
        EXPECT_EQ(run.status, 1) << c.text;
        EXPECT_EQ(run.err, c.error) << c.text;
        EXPECT_EQ(run.out, Status("Patch MAC address: ", "failed")) << c.text;
        EXPECT_EQ(Image(), master) << c.text;
    }
    // A text without its terminating zero inside mac_addr is never read past.
    Load(master);
    std::memset(options.mac_addr, '0', sizeof options.mac_addr);
    EXPECT_EQ(Capture(patch_step).status, 1);
}

TEST_F(MacTest, VerbosePatchPrintsBothStatusLines) {
    Load(master_image());
    SetMac("025f3c112233");
    adapter.mac_num = 2;
    tv::mtutil::set_verbose(true);
    const Captured run = Capture(patch_step);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, Status("Patch MAC address: ", "ok") + Status("VPD Data: ...", "ok"));
    EXPECT_EQ(run.err, "");

    tv::mtutil::set_verbose(false);
    Load(master_image());
    EXPECT_EQ(Capture(patch_step).out, "");
}

TEST_F(MacTest, VpdPatchOutcomes) {
    const std::string tail13 = "TV2000A000000";
    auto vpd = [](std::vector<VpdKeyword> keywords) {
        ImageBuilder b(512);
        b.vpd("T2", keywords);
        Bytes image = b.bytes();
        std::fill(image.begin() + static_cast<ptrdiff_t>(b.end_tag()) + 1, image.begin() + 128,
                  0x78);
        return image;
    };
    struct Case {
        const char* name;
        Bytes image;
        std::string out;
        int status;
        std::string err;
        bool unchanged;
    } cases[] = {
        {"erased", Bytes(512, 0xFF), Status("VPD Data: .", "none"), -1, "", true},
        {"blank", Bytes(512, 0x00), Status("VPD Data: .", "none"), -1, "", true},
        {"no SN", vpd({vpd_rv(3)}), Status("VPD Data: .", "ok"), -1, "", true},
        {"SN of 12", vpd({vpd_text("SN", "TV2000112233"), vpd_rv(3)}),
         Status("VPD Data: .", "failed"), 68, "ERROR 068: SN has incorrect length in VPD\n", true},
        {"no RV", vpd({vpd_text("SN", tail13)}), Status("VPD Data: ..", "failed"), 67,
         "ERROR 067: RV not found in VPD\n", false},
        {"RV without checksum byte", vpd({vpd_text("SN", tail13), {"RV", {}}}),
         Status("VPD Data: ..", "failed"), 67, "ERROR 067: VPD length error\n", false},
        {"SN behind RV", vpd({vpd_rv(3), vpd_text("SN", tail13)}), Status("VPD Data: ...", "ok"),
         -1, "", false},
        {"malformed", Bytes(512, 0x91), "VPD Data: .", 67, "ERROR 067: Unknown VPD code\n", true},
    };
    const uint8_t address[6] = {0x02, 0x5F, 0x3C, 0xAB, 0xCD, 0xEF};
    tv::mtutil::set_verbose(true);
    for (const Case& c : cases) {
        Bytes image = c.image;
        const Captured run = Capture([&] { mt::PatchTheVpd(image.data(), address); });
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(image == c.image, c.unchanged) << c.name;
    }
}

TEST_F(MacTest, VpdPatchSetsTailAndChecksumWhereverTheRecordsLie) {
    // SN behind RV: the tail is written, the checksum covers only bytes up
    // to RV's checksum byte.
    ImageBuilder b(256);
    b.vpd("Board", {vpd_rv(5), vpd_text("PN", "P1"), vpd_text("SN", "tv20001zzzzzz")});
    Bytes image = b.bytes();
    std::fill(image.begin() + static_cast<ptrdiff_t>(b.end_tag()) + 1, image.begin() + 128, 0x78);
    const uint8_t address[6] = {0x02, 0x5F, 0x3C, 0x0a, 0xbc, 0xde};
    const Captured run = Capture([&] { mt::PatchTheVpd(image.data(), address); });
    ASSERT_EQ(run.status, -1) << run.err;
    const size_t sn = b.keyword("SN"), rv = b.keyword("RV");
    EXPECT_EQ(std::string(image.begin() + sn + 3, image.begin() + sn + 16), "tv200010ABCDE");
    EXPECT_EQ(byte_sum(image, rv + 4), 0);
}

}  // namespace
