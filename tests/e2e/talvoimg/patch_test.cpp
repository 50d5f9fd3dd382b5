// `talvoimg patch` against the tool on a simulated board: the EEPROM that
// `talvovpd -P FILE -M ADDR` leaves is byte for byte the file patch wrote,
// for one and two ports and every EEPROM size, and both refuse the same
// images with the same error line.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

const char* kId = "Talvo2 Gigabit Ethernet Adapter";

RunResult talvoimg(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    RunOptions options;
    options.cwd = cwd;
    return run_program(TALVOIMG_PATH, args, options);
}

// A master image for an EEPROM of `size` bytes: VPD with SN and RV, the MAC
// records of both ports and a plain record; in a 256-byte image the records
// stand behind the VPD without an area header (the patch walks the whole
// image), in larger ones in a "CONF" area, and from 1024 bytes on with a
// "P&G " area as well.
std::vector<uint8_t> image_for(int size) {
    if (size == 1024) return master_image();
    ImageBuilder b(static_cast<size_t>(size));
    b.vpd(kId, {vpd_text("SN", "TV20001000000"), vpd_rv(70)}).fix_checksum();
    std::vector<ConfigRecord> records = mac_records(0x0100, kMasterMac);
    for (const ConfigRecord& r : mac_records(0x0108, kMasterMac)) records.push_back(r);
    records.push_back({0x0150, 0x00000001});
    if (size == 256)
        b.records(128, records);
    else
        b.area(256, "CONF", records);
    if (size >= 1024) b.area(1024, "P&G ", {{0x0154, 0x00000000}});
    return b.bytes();
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

struct Board {
    int ports;
    int size;
};

void PrintTo(const Board& b, std::ostream* os) {
    *os << b.ports << " port(s), " << b.size << " bytes";
}

class PatchAgainstTool : public E2E, public testing::WithParamInterface<Board> {};

TEST_P(PatchAgainstTool, EepromEqualsPatchedFile) {
    spec.ports = GetParam().ports;
    spec.eeprom_size = GetParam().size;
    write_file(dir / "master.raw", image_for(GetParam().size));
    // The low bytes wrap so that the derived addresses carry.
    const std::string mac = "025f3c11ffff";
    const std::string ports = std::to_string(GetParam().ports);

    RunResult patched = talvoimg({"patch", "master.raw", "--mac", mac, "--ports", ports, "-o",
                                  "patched.raw", "--size", std::to_string(GetParam().size)},
                                 dir.path());
    ASSERT_EQ(patched.status, 0) << patched.err;
    RunResult tool = run({"-P", "master.raw", "-M", mac});
    ASSERT_EQ(tool.status, 0) << tool.err;
    EXPECT_EQ(eeprom(), read_file(dir / "patched.raw"));
    // Without --size the file's own EEPROM size is taken: the same bytes.
    RunResult by_default = talvoimg(
        {"patch", "master.raw", "--mac", mac, "--ports", ports, "-o", "default.raw"}, dir.path());
    ASSERT_EQ(by_default.status, 0) << by_default.err;
    EXPECT_EQ(read_file(dir / "default.raw"), read_file(dir / "patched.raw"));
}

INSTANTIATE_TEST_SUITE_P(Boards, PatchAgainstTool,
                         testing::Values(Board{1, 256}, Board{2, 256}, Board{1, 512}, Board{2, 512},
                                         Board{1, 1024}, Board{2, 1024}, Board{1, 2048},
                                         Board{2, 2048}),
                         [](const testing::TestParamInfo<Board>& info) {
                             return std::to_string(info.param.ports) + "port_" +
                                    std::to_string(info.param.size);
                         });

// A file shorter than the EEPROM: the output holds the whole EEPROM, the
// zeros the tool writes behind the file included.
TEST_F(E2E, PatchOfAShortFileHoldsTheWholeEeprom) {
    std::vector<uint8_t> master = master_image();
    master.resize(600);
    write_file(dir / "short.raw", master);
    set_eeprom(std::vector<uint8_t>(1024, 0xFF));
    const RunResult patched = talvoimg({"patch", "short.raw", "--mac", "025f3c112233", "--ports",
                                        "2", "-o", "out.raw", "--size", "1024"},
                                       dir.path());
    ASSERT_EQ(patched.status, 0) << patched.err;
    ASSERT_EQ(run({"-P", "short.raw", "-M", "025f3c112233"}).status, 0);
    EXPECT_EQ(read_file(dir / "out.raw").size(), 1024u);
    EXPECT_EQ(eeprom(), read_file(dir / "out.raw"));
}

struct Refusal {
    const char* name;
    std::vector<uint8_t> (*image)();
    const char* mac;
    int ports;
    const char* line;  // the tool's error line
};

std::vector<uint8_t> short_sn() {
    ImageBuilder b(1024);
    b.vpd(kId, {vpd_text("SN", "TV2000100000"), vpd_rv(71)}).fix_checksum();
    b.area(256, "CONF", mac_records(0x0100, kMasterMac));
    return b.bytes();
}
std::vector<uint8_t> no_rv() {
    ImageBuilder b(1024);
    b.vpd(kId, {vpd_text("SN", "TV20001000000"), vpd_text("PN", std::string(71, 'x'))});
    b.area(256, "CONF", mac_records(0x0100, kMasterMac));
    return b.bytes();
}
std::vector<uint8_t> too_long() {
    return std::vector<uint8_t>(1025, 0xFF);
}
std::vector<uint8_t> master() {
    return master_image();
}

const Refusal kRefusals[] = {
    {"SN_of_12_bytes", short_sn, "025f3c112233", 2, "ERROR 068: SN has incorrect length in VPD"},
    {"no_RV", no_rv, "025f3c112233", 2, "ERROR 067: RV not found in VPD"},
    {"file_longer_than_EEPROM", too_long, "025f3c112233", 2, "ERROR 034: RAW file too long"},
    {"address_range_end", master, "025f3cfffffe", 2,
     "ERROR 063: MAC address increment failed. End of address range"},
    {"non_hex_digit", master, "025f3c11223g", 1,
     "ERROR 004: Illegal hex character or line too short"},
    {"eleven_digits", master, "025f3c11223", 1, "ERROR 001: MAC address hast wrong format."},
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class PatchRefusal : public E2E, public testing::WithParamInterface<Refusal> {};

TEST_P(PatchRefusal, SameLineAsTheTool) {
    const Refusal& r = GetParam();
    spec.ports = r.ports;
    write_file(dir / "master.raw", r.image());
    RunResult tool = run({"-P", "master.raw", "-M", r.mac});
    EXPECT_NE(tool.status, 0);
    EXPECT_EQ(first_line(tool.err), r.line);
    RunResult patched = talvoimg({"patch", "master.raw", "--mac", r.mac, "--ports",
                                  std::to_string(r.ports), "-o", "out.raw", "--size", "1024"},
                                 dir.path());
    EXPECT_EQ(patched.status, 2);
    EXPECT_EQ(patched.err, std::string(r.line) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.raw"));
}

INSTANTIATE_TEST_SUITE_P(Images, PatchRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
