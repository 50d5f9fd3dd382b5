// What `talvoimg check --json` foretells against what the tool does on a
// simulated board, for a table of images: -P FILE -M ADDR ends as the
// "-P -M" ending says; -c FILE then (on the board -P -M programmed, or on
// the board -P FILE programmed when the patch fails) ends as "-c" says; a
// "next run" ending is what the tool meets on the board afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;
using nlohmann::json;

const char* kMac = "025f3c112233";  // the first address check tries, on two ports

// The error code of a run: 0 when it succeeded, else the number of its
// "ERROR nnn" line.
int ending_of(const RunResult& r) {
    if (r.status == 0) return 0;
    const size_t at = r.err.find("ERROR ");
    if (at == std::string::npos) return -1000 - r.status;
    return std::stoi(r.err.substr(at + 6, 3));
}

std::vector<uint8_t> changed(std::vector<std::pair<size_t, uint8_t>> bytes, size_t append = 0) {
    std::vector<uint8_t> image = master_image();
    for (auto [at, value] : bytes) image[at] = value;
    image.resize(image.size() + append, 0x00);
    return image;
}

struct Case {
    const char* name;
    std::vector<uint8_t> image;
    int eeprom_size;
    const char* rule;  // a rule check must name, "" for none
};

// master_image(): SN at 0x25 (length byte 0x27), RV at 0x35, the subsystem
// ID record at 0x158 (register 0x1c2c in bytes 0x15a-0x15b).
std::vector<Case> cases() {
    return {
        {"master", master_image(), 1024, ""},
        {"sn_of_12_and_4_bytes_more", changed({{0x27, 12}}, 4), 1024, "file-too-long"},
        {"sn_of_12", changed({{0x27, 12}}), 1024, "sn-length"},
        {"vpd_w_tag_below_128", changed({{0x22, 0x91}}), 1024, "vpd-scan"},
        {"subsystem_record_on_the_ids", changed({{0x15a, 0x00}}), 1024, "board-ids"},
        // The same record with a pair the tool supports: the board stays.
        {"supported_ids_record", changed({{0x15a, 0x00}, {0x15e, 0x20}, {0x15f, 0x7a}}), 1024,
         "board-ids"},
        {"mac_record_in_the_rv_stretch",
         master_with_vpd({vpd_text("SN", "TV20001000000"),
                          {"VA", {0x55, 0x0F, 0xA4, 0x0F, 0x30, 0x52, 0x56, 0x47}},
                          vpd_rv(59)}),
         1024, "mac-record-in-vpd"},
        {"sn_behind_rv", master_with_vpd({vpd_rv(4), vpd_text("SN", "TV20001000000")}), 1024,
         "sn-behind-rv"},
        {"no_rv",
         master_with_vpd({vpd_text("SN", "TV20001000000"), vpd_text("PN", "TV2-0001")}, false),
         1024, "no-rv"},
        {"two_sn",
         master_with_vpd(
             {vpd_text("SN", "TV20001000000"), vpd_text("SN", "TV20001000000"), vpd_rv(40)}),
         1024, "duplicate-sn"},
        {"larger_than_the_eeprom", master_image(), 512, "file-too-long"},
    };
}

class Prediction : public E2E, public testing::WithParamInterface<Case> {
protected:
    RunResult talvoimg(const std::vector<std::string>& args) {
        RunOptions options;
        options.cwd = dir.path();
        return run_program(TALVOIMG_PATH, args, options);
    }
};

TEST_P(Prediction, CheckForetellsWhatTheToolMeets) {
    const Case& c = GetParam();
    spec.eeprom_size = c.eeprom_size;
    write_file(dir / "image.raw", c.image);
    const RunResult check =
        talvoimg({"check", "--json", "image.raw", "--size", std::to_string(c.eeprom_size)});
    ASSERT_EQ(check.err, "");
    const json doc = json::parse(check.out);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(check.status, doc["findings"].empty() ? 0 : 1);
    bool named = *c.rule == '\0';
    for (const json& f : doc["findings"]) named = named || f["rule"] == c.rule;
    EXPECT_TRUE(named) << c.rule << "\n" << check.out;
    const json& endings = doc["endings"];

    std::vector<uint8_t> master = master_image();
    master.resize(static_cast<size_t>(c.eeprom_size));
    set_eeprom(master);
    const RunResult patch = run({"-P", "image.raw", "-M", kMac});
    EXPECT_EQ(ending_of(patch), endings["-P -M"]) << patch.err << check.out;
    if (patch.status != 0) {
        const RunResult program = run({"-P", "image.raw"});
        EXPECT_EQ(ending_of(program), endings["-P"]) << program.err << check.out;
    }
    const RunResult compare = run({"-c", "image.raw"});
    EXPECT_EQ(ending_of(compare), endings["-c"]) << compare.err << check.out;
    const RunResult verify = run({"-V", "image.raw"});
    if (endings["-V"] != 0) {
        EXPECT_EQ(ending_of(verify), endings["-V"]) << verify.err;
    }
    const RunResult next = run({"-a"});
    EXPECT_EQ(ending_of(next), endings["next run"]) << next.err << check.out;
}

INSTANTIATE_TEST_SUITE_P(Images, Prediction, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
