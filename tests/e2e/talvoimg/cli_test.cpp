// talvoimg as a user runs it, in a temporary folder: show in text and JSON,
// check's verdicts against what the tool then does on a simulated board,
// diff's exit statuses and --ignore-board against the tool's -c, and the
// one-line errors with exit status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;
using nlohmann::json;

// 31 characters, as long as the master's identifier string. With the 3-byte tag header it puts the
// VPD-R tag at 3 + 31 = 0x22 and that tag's first keyword at 0x25.
const char* kId = "Talvo2 Gigabit Ethernet Adapter";
// The tool puts the last six digits into the serial number too: 112233 turns SN TV20001000000 into
// TV20001112233, which the tests below expect.
const char* kMac = "025f3c112233";

class Talvoimg : public E2E {
protected:
    // Runs in the test's folder, so file arguments are bare names and the messages repeat them
    // unchanged. The inherited run() starts the tool on the simulated board instead.
    RunResult talvoimg(const std::vector<std::string>& args) {
        RunOptions options;
        options.cwd = dir.path();
        return run_program(TALVOIMG_PATH, args, options);
    }
    void put(const std::string& name, const std::vector<uint8_t>& bytes) {
        write_file(dir / name, bytes);
    }
};

// Matches whole lines only. The line break put in front lets the first line match like the others;
// a last line without its own line break does not match.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Without a line break find gives npos and substr returns the whole text, so empty output gives an
// empty string.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The offsets follow from the lengths: SN at 0x25 takes 3 + 13 bytes, so RV starts at 0x35; RV
// takes 3 + 71, so the end tag is at 0x7f. Register values are little-endian: the bytes 02 5f 3c
// 00 read as 0x003c5f02.
TEST_F(Talvoimg, ShowDecodesTheMasterImage) {
    put("master.raw", master_image());
    const RunResult r = talvoimg({"show", "master.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : {
             "master.raw: 1024 bytes",
             "  0x000  id-string  length 31  \"Talvo2 Gigabit Ethernet Adapter\"",
             "  0x025    SN  13  \"TV20001000000\"",
             "  0x035    RV  71  checksum 0xcc, computed 0xcc: ok, 70 reserved bytes",
             "  0x07f  end",
             "Area \"P&G \" at 0x200:",
             "  0x118  control 0x0f  register 0x0108  0x003c5f02  MAC address 2, bytes 0-3",
             "  MAC address 2: 02:5f:3c:00:00:01",
             "  subsystem vendor ID 0x1f5a, subsystem ID 0x0001 (configuration mirror at 0x1c00)",
             "  0x218-0x3ff  488 bytes  zero",
         })
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n---\n" << r.out;
    EXPECT_EQ(r.out.find("Problems:"), std::string::npos);
}

TEST_F(Talvoimg, ShowJsonOfAMalformedImageKeepsWhatItDecoded) {
    auto image = master_image();
    // 0x38 is the first data byte of RV (0x35 plus its 3-byte header). The flip makes the stored
    // 0xcc into 0xcd, while the computed value stays 0xcc.
    image[0x38] ^= 0x01;  // checksum
    image[0x7f] = 0x00;   // end tag
    image.resize(0x210);  // inside the P&G area's second record
    put("bad.raw", image);
    const RunResult r = talvoimg({"show", "bad.raw", "--json"});
    // show describes an image and does not judge it, so damage still gives status 0; check is the
    // command that ends with 1.
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["file"], "bad.raw");
    EXPECT_EQ(doc["size"], 0x210);
    EXPECT_EQ(doc["vpd"]["items"].size(), 2u);  // identifier string and VPD-R, no end tag
    EXPECT_EQ(doc["vpd"]["items"][1]["keywords"][0]["value"], "TV20001000000");
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["vpd"]["items"][0]["tag"], "0x82");
    EXPECT_EQ(doc["vpd"]["items"][1]["keywords"][0]["bytes"], "54563230303031303030303030");
    EXPECT_EQ(doc["vpd"]["checksum"]["stored"], "0xcd");
    EXPECT_EQ(doc["vpd"]["checksum"]["computed"], "0xcc");
    EXPECT_EQ(doc["vpd"]["checksum"]["ok"], false);
    // The cut at 0x210 leaves two whole 8-byte entries, at 0x200 and 0x208. Entry 0 is the area's
    // opening one, which is why register 0x0100 is entry 1 of the CONF area.
    EXPECT_EQ(doc["areas"][1]["records"].size(), 2u);
    EXPECT_EQ(doc["areas"][0]["records"][1]["register"], "0x0100");
    EXPECT_EQ(doc["areas"][0]["records"][1]["value"], "0x003c5f02");
    EXPECT_EQ(doc["loader"]["subsystem_ids"][0]["subsystem_vendor_id"], "0x1f5a");
    EXPECT_EQ(doc["areas"][0]["records"][1]["name"], "MAC address 1, bytes 0-3");
    EXPECT_EQ(doc["loader"]["mac_addresses"][2]["address"], "02:5f:3c:00:00:02");
    // The whole array is compared, so an additional problem fails the test as well. Offsets are
    // plain decimal numbers here: 56 is 0x38 and 127 is 0x7f.
    EXPECT_EQ(
        doc["problems"],
        json::parse(R"([{"offset": 56, "text": "RV checksum 0xcd is wrong, 0xcc makes the )"
                    R"(VPD add up to 0"}, {"offset": 127, "text": "unknown VPD tag 0x00"}])"));
}

// Bytes of the image never reach the terminal raw: an identifier string
// with a line break and an escape sequence, a keyword name with 0xFF, in
// show, diff and check, and JSON keeps the raw bytes beside the text.
TEST_F(Talvoimg, ImageBytesAreEscapedInTextAndKeptAsHexInJson) {
    // Unescaped, the line break would put "Problems: none" at the start of a line, where it would
    // pass for show's own output.
    const std::string id = "Fake\nProblems: none\x1b[2J\xe9";  // 31 bytes like the master's
    ImageBuilder b(1024);
    // The text has 24 bytes, so seven x fill it up to 31. It must not grow beyond 31, or the
    // unsigned subtraction wraps around.
    b.vpd(id + std::string(31 - id.size(), 'x'),
          {vpd_text("SN", "TV20001000000"), {"\xffQ", {'a', '\\'}}, vpd_rv(66)})
        .fix_checksum();
    b.area(256, "CONF", mac_records(0x0100, kMasterMac));
    put("hostile.raw", b.bytes());
    put("master.raw", master_image());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "hostile.raw"},
                                                 {"diff", "master.raw", "hostile.raw"},
                                                 {"check", "hostile.raw"}}) {
        const RunResult r = talvoimg(args);
        // Holds for either signedness of char: a raw 0xe9 is negative and fails the first bound,
        // or is 233 and fails the second.
        for (char c : r.out)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << args[0] << ": byte " << int(c);
        EXPECT_EQ(r.out.find("\nProblems: none"), std::string::npos) << r.out;
    }
    const RunResult show = talvoimg({"show", "hostile.raw"});
    EXPECT_NE(show.out.find("\"Fake\\x0aProblems: none\\x1b[2J\\xe9xxx"), std::string::npos)
        << show.out;
    // A backslash from the image is itself shown as \x5c, so a reader can tell it from the start
    // of an escape.
    EXPECT_NE(show.out.find("\\xffQ  2  \"a\\x5c\""), std::string::npos) << show.out;
    const json doc = json::parse(talvoimg({"show", "--json", "hostile.raw"}).out);
    const json& item = doc["vpd"]["items"][0];
    EXPECT_EQ(item["text"], "Fake\\x0aProblems: none\\x1b[2J\\xe9xxxxxxx");
    // Ten hex digits are five bytes: "Fake" and the raw line break 0x0a.
    EXPECT_EQ(item["bytes"].get<std::string>().substr(0, 10), "46616b650a");
    EXPECT_EQ(doc["vpd"]["items"][1]["keywords"][1]["name_bytes"], "ff51");
}

// check's verdict on an image and what the tool does with it on a board:
// -P FILE -M ADDR and -c FILE end with the errors check names, or succeed.
struct Verdict {
    const char* name;
    // A function, not the bytes, so the static table below holds only pointers and each image is
    // built when its test runs.
    std::vector<uint8_t> (*image)();
    int eeprom_size;
    const char* patch;    // the error -P -M ends with, "" when it programs the board
    const char* compare;  // the error -c ends with against the master, "" when it passes
};

std::vector<uint8_t> good() {
    return master_image();
}
// 0x27 is SN's length byte, 13 in the master. With 12 the next keyword is looked for at 0x34, one
// byte before RV. Patching stops at the wrong SN length, comparing at the RV it cannot find, hence
// two different errors in the table.
std::vector<uint8_t> short_sn() {
    auto image = master_image();
    image[0x27] = 12;
    return image;
}
// A PN of 71 bytes takes the place of the master's RV, so the VPD keeps its length and only the
// keyword is absent. With no RV there is no checksum to fix.
std::vector<uint8_t> no_rv() {
    ImageBuilder b(1024);
    b.vpd(kId, {vpd_text("SN", "TV20001000000"), vpd_text("PN", std::string(71, 'x'))});
    b.area(256, "CONF", mac_records(0x0100, kMasterMac));
    return b.bytes();
}
// 0x22 holds the tag behind the identifier string; 0x91 marks it as VPD-W where the master has
// VPD-R.
std::vector<uint8_t> vpd_w_tag() {
    auto image = master_image();
    image[0x22] = 0x91;
    return image;
}
// The order matters to -c alone: the table expects -P -M to program this image and -c to refuse
// it.
std::vector<uint8_t> sn_behind_rv() {
    ImageBuilder b(1024);
    b.vpd(kId, {vpd_rv(4), vpd_text("SN", "TV20001000000")}).fix_checksum();
    b.area(256, "CONF", mac_records(0x0100, kMasterMac));
    return b.bytes();
}

// Columns are name, image, EEPROM size, error of -P -M and error of -c. The good image appears
// twice, because the same 1024 bytes are fine for a 1024-byte EEPROM and too long for one of 512.
const Verdict kVerdicts[] = {
    {"good", good, 1024, "", ""},
    {"SN_of_12_bytes", short_sn, 1024, "ERROR 068", "ERROR 017"},
    {"no_RV", no_rv, 1024, "ERROR 067", "ERROR 017"},
    {"VPD_W_tag_below_128", vpd_w_tag, 1024, "ERROR 067", "ERROR 067"},
    {"SN_behind_RV", sn_behind_rv, 1024, "", "ERROR 017"},
    {"larger_than_the_EEPROM", good, 512, "ERROR 034", "ERROR 034"},
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Verdict.
// Without it a failure prints the struct's raw bytes.
void PrintTo(const Verdict& v, std::ostream* os) {
    *os << v.name;
}

class CheckAgainstTool : public Talvoimg, public testing::WithParamInterface<Verdict> {};

TEST_P(CheckAgainstTool, ConsequencesAreWhatTheToolDoes) {
    const Verdict& v = GetParam();
    // One number sizes the simulated board and goes to --size, so check and the tool judge the
    // same EEPROM.
    spec.eeprom_size = v.eeprom_size;
    put("image.raw", v.image());
    // One expected error is enough for status 1: SN_behind_RV programs without error but still
    // counts as a finding. Status 2 is kept for runs that fail.
    const bool clean = *v.patch == '\0' && *v.compare == '\0';

    const RunResult check =
        talvoimg({"check", "image.raw", "--size", std::to_string(v.eeprom_size)});
    EXPECT_EQ(check.status, clean ? 0 : 1) << check.out << check.err;
    EXPECT_EQ(check.err, "");
    for (const char* code : {v.patch, v.compare}) {
        // An empty code is found in any text, so testing it would prove nothing.
        if (*code != '\0') {
            EXPECT_NE(check.out.find(code), std::string::npos) << check.out;
        }
    }
    if (clean) {
        EXPECT_EQ(check.out, "");
    }
    // Every line names the file and an offset.
    std::istringstream lines(check.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("image.raw: offset 0x", 0), 0u) << line;

    std::vector<uint8_t> master = master_image();
    // The board starts with as much of the master as fits; at 512 bytes the P&G area at 0x200 is
    // cut off.
    master.resize(static_cast<size_t>(v.eeprom_size));
    set_eeprom(master);
    const RunResult patch = run({"-P", "image.raw", "-M", kMac});
    if (*v.patch == '\0') {
        EXPECT_EQ(patch.status, 0) << patch.err;
    } else {
        // Nine characters are the length of "ERROR 068"; the wording after the number is not
        // compared.
        EXPECT_EQ(first_line(patch.err).substr(0, 9), v.patch) << patch.err;
    }

    // A -P that succeeded has changed the board, so the master goes back before -c; otherwise the
    // image would be compared with its own patched copy.
    set_eeprom(master);
    const RunResult compare = run({"-c", "image.raw"});
    if (*v.compare == '\0') {
        EXPECT_EQ(compare.status, 0) << compare.err;
    } else {
        EXPECT_EQ(first_line(compare.err).substr(0, 9), v.compare) << compare.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, CheckAgainstTool, testing::ValuesIn(kVerdicts),
                         [](const testing::TestParamInfo<Verdict>& info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// diff --ignore-board says equal exactly when -c passes: on the board the
// tool programmed, and on that board with one plain record changed.
TEST_F(Talvoimg, DiffIgnoringTheBoardAgreesWithTheToolsComparison) {
    put("master.raw", master_image());
    ASSERT_EQ(run({"-P", "master.raw", "-M", kMac}).status, 0);
    ASSERT_EQ(run({"-R", "board.raw"}).status, 0);

    RunResult r = talvoimg({"diff", "master.raw", "board.raw"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(
        has_line(r.out, "vpd-r SN: \"TV20001000000\" (at 0x25) | \"TV20001112233\" (at 0x25)"))
        << r.out;
    EXPECT_TRUE(has_line(
        r.out, "MAC address 1: 02:5f:3c:00:00:00 | 02:5f:3c:11:22:33 (CONF 0x0100/0x0104)"))
        << r.out;
    const json all = json::parse(talvoimg({"diff", "--json", "master.raw", "board.raw"}).out);
    EXPECT_EQ(all["schema"], 1);
    // The index relies on the order of the output: SN comes first and MAC address 1 third.
    const json mac = all["differences"][2];
    EXPECT_EQ(mac["key"], json::parse(R"({"kind": "mac-address", "area": "CONF", )"
                                      R"("register": "0x0100", "index": 1, "copy": false})"));
    EXPECT_EQ(mac["b"]["value"], "02:5f:3c:11:22:33");
    EXPECT_EQ(all["differences"][0]["key"]["keyword"], "SN");
    EXPECT_EQ(all["differences"][0]["b"]["value"], "TV20001112233");  // no quotes inside
    r = talvoimg({"diff", "--ignore-board", "master.raw", "board.raw"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(run({"-c", "master.raw"}).status, 0);

    auto board = eeprom();
    // A record's value starts 4 bytes in, low byte first, so this flips bit 0 and turns 1 into the
    // 0x00000000 expected below.
    board[0x208 + 4] ^= 0x01;  // the value of P&G record 0x0150
    set_eeprom(board);
    ASSERT_EQ(run({"-R", "board.raw"}).status, 0);
    r = talvoimg({"diff", "--ignore-board", "--json", "master.raw", "board.raw"});
    EXPECT_EQ(r.status, 1) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["equal"], false);
    // Exactly one: the SN and MAC differences are still in board.raw, and --ignore-board must
    // leave them out.
    ASSERT_EQ(doc["differences"].size(), 1u) << r.out;
    EXPECT_EQ(doc["differences"][0]["field"], "P&G record 0x0150");
    EXPECT_EQ(doc["differences"][0]["b"]["value"], "0x00000000");
    EXPECT_NE(run({"-c", "master.raw"}).status, 0);

    r = talvoimg({"diff", "master.raw", "master.raw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

struct Failure {
    const char* name;
    std::vector<std::string> args;
    // Without the final line break, which the test adds.
    const char* line;  // standard error, exactly
};

// The file names are those the test below creates; missing.raw and the folder nowhere are left out
// on purpose. A refused image gives the tool's own ERROR line, without the "talvoimg: " prefix.
const Failure kFailures[] = {
    {"missing_file",
     {"show", "missing.raw"},
     "talvoimg: missing.raw: cannot open: No such file or directory"},
    {"folder", {"check", "folder"}, "talvoimg: folder: cannot read: Is a directory"},
    {"second_file_missing",
     {"diff", "master.raw", "missing.raw"},
     "talvoimg: missing.raw: cannot open: No such file or directory"},
    {"far_too_large",
     {"show", "big.raw"},
     "talvoimg: big.raw: larger than 65536 bytes, not an EEPROM image"},
    {"no_extract",
     {"diff", "--ignore-board", "master.raw", "short-sn.raw"},
     "talvoimg: short-sn.raw: no verification extract, so -c cannot compare it (see talvoimg "
     "check)"},
    {"ignore_board_on_a_file_the_tool_refuses",
     {"diff", "--ignore-board", "master.raw", "big2049.raw"},
     "talvoimg: big2049.raw: 2049 bytes, longer than the largest EEPROM (2048); the tool "
     "refuses it (ERROR 034), so -c cannot compare it"},
    {"output_in_missing_folder",
     {"patch", "master.raw", "--mac", kMac, "--ports", "2", "-o", "nowhere/out.raw"},
     "talvoimg: nowhere/out.raw: cannot open for writing: No such file or directory"},
    {"refused_image",
     {"patch", "short-sn.raw", "--mac", kMac, "--ports", "1", "-o", "out.raw"},
     "ERROR 068: SN has incorrect length in VPD"},
    {"no_command", {}, "talvoimg: A subcommand is required (talvoimg --help)"},
    {"no_file", {"show"}, "talvoimg: FILE is required (talvoimg --help)"},
    {"odd_size",
     {"check", "master.raw", "--size", "300"},
     "talvoimg: --size: 300 not in {256,512,1024,2048} (talvoimg --help)"},
    {"three_ports",
     {"patch", "master.raw", "--mac", kMac, "--ports", "3", "-o", "out.raw"},
     "talvoimg: --ports: 3 not in {1,2} (talvoimg --help)"},
};

void PrintTo(const Failure& f, std::ostream* os) {
    *os << f.name;
}

class Errors : public Talvoimg, public testing::WithParamInterface<Failure> {};

TEST_P(Errors, OneLineOnStandardErrorAndStatus2) {
    put("master.raw", master_image());
    put("short-sn.raw", short_sn());
    // One byte over the limit of 65536. big2049.raw is likewise one over the largest EEPROM, yet
    // small enough to be read, so it reaches the later refusal.
    put("big.raw", std::vector<uint8_t>(65537, 0xFF));
    put("big2049.raw", std::vector<uint8_t>(2049, 0xFF));
    // Opening a folder for reading succeeds and the read then fails, hence "cannot read" in its
    // message and not "cannot open".
    std::filesystem::create_directory(dir / "folder");
    const RunResult r = talvoimg(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(GetParam().line) + "\n");
    // The test never creates out.raw, so finding it would mean a failed patch had left output
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.raw"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Errors, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& info) {
                             return std::string(info.param.name);
                         });

// A result that did not reach standard output is no result.
TEST_F(Talvoimg, LostStandardOutputIsAnError) {
    // Writes to this device fail as on a full disk.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    for (const char* command : {"show", "check"}) {
        auto image = master_image();
        // On a clean image check prints nothing, so no output could be lost and the run would
        // succeed.
        if (std::string(command) == "check") image[0x38] ^= 0x01;  // a finding to print
        put("master.raw", image);
        RunOptions options;
        options.cwd = dir.path();
        // The shell is there for the redirection; it passes on the status of its last command,
        // talvoimg.
        const RunResult r = run_program(
            "/bin/sh",
            {"-c", std::string("'") + TALVOIMG_PATH + "' " + command + " master.raw >/dev/full"},
            options);
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err, "talvoimg: cannot write standard output\n") << command;
    }
}

// OUT is written as the tool writes RAW files: an existing file keeps its
// mode and gets the new content; a refused image leaves it as it was.
TEST_F(Talvoimg, PatchOutputIsWrittenAsTheToolWritesRawFiles) {
    put("master.raw", master_image());
    put("short-sn.raw", short_sn());
    put("out.raw", {1, 2, 3});
    // 0640 is set explicitly so that a file replaced by a new one with default permissions would
    // show.
    ASSERT_EQ(::chmod((dir / "out.raw").c_str(), 0640), 0);

    EXPECT_EQ(
        talvoimg({"patch", "short-sn.raw", "--mac", kMac, "--ports", "2", "-o", "out.raw"}).status,
        2);
    // The refusal must come before the file is opened for writing, since truncation alone would
    // lose these three bytes. This case runs first because the successful patch below replaces
    // them.
    EXPECT_EQ(read_file(dir / "out.raw"), (std::vector<uint8_t>{1, 2, 3}));

    const RunResult r =
        talvoimg({"patch", "master.raw", "--mac", kMac, "--ports", "2", "-o", "out.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.raw").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const auto out = read_file(dir / "out.raw");
    ASSERT_EQ(out.size(), 1024u);
    // SN's 13 characters lie behind its 3-byte header, from 0x28 up to but not including 0x35. The
    // size check above keeps these iterators in range.
    EXPECT_EQ(std::string(out.begin() + 0x25 + 3, out.begin() + 0x25 + 16), "TV20001112233");
}

}  // namespace
