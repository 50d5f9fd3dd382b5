// `talvoimg edit` and `talvoimg dump` as a user runs them, and the small
// command-line rules: every edited image passes check and is what
// `talvovpd -P` programs into a simulated board; what does not fit or would
// fail check is refused with one line and no file; dump prints the bytes of
// a region; unknown words are named; standard input and output stand in for
// files; write errors carry the system's reason.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;
using nlohmann::json;

// The talvoimg runs, the shell lines and the run() calls inherited from E2E work on the same files
// in dir, so an image written by one is read by the other under its plain name.
class Workbench : public E2E {
protected:
    RunResult talvoimg(const std::vector<std::string>& args) {
        RunOptions options;
        options.cwd = dir.path();
        return run_program(TALVOIMG_PATH, args, options);
    }
    // A shell line run in the folder, with talvoimg as $T.
    RunResult shell(const std::string& line) {
        // The path goes into a shell variable, so a line can use redirections and pipes that an
        // argument vector cannot express. The status that comes back is the shell's, which for a
        // pipeline is that of its last command.
        RunOptions options;
        options.cwd = dir.path();
        return run_program("/bin/sh", {"-c", "T='" + std::string(TALVOIMG_PATH) + "'; " + line},
                           options);
    }
    // Runs before each test body, so tests can name master.raw as their input without preparing
    // it.
    void SetUp() override { write_file(dir / "master.raw", master_image()); }
};

// The decoded keyword named `name` in show --json, null when absent.
json keyword(const json& show, const std::string& name) {
    // Items without keywords fall back to an empty array, so the inner loop skips them. If a name
    // occurs twice, the first one wins.
    for (const json& item : show["vpd"]["items"])
        for (const json& k : item.value("keywords", json::array()))
            if (k["name"] == name) return k;
    // Null rather than a throw: indexing the returned null with ["value"] gives null again, so a
    // missing keyword shows up as a failed comparison in the caller.
    return nullptr;
}

// The value of the first record for `reg` in area `area` (0: CONF, 1: P&G).
json record(const json& show, int area, const std::string& reg) {
    // Registers are matched as text, so reg must be spelled as show prints it, for example
    // "0x0150" and not "0x150".
    for (const json& r : show["areas"][area]["records"])
        if (r["register"] == reg) return r["value"];
    return nullptr;
}

// expect is a plain function pointer, so the lambdas in the table must not capture anything; all
// they get is the parsed show output.
struct Edit {
    const char* name;
    std::vector<std::string> args;
    void (*expect)(const json& show);
};

const Edit kEdits[] = {
    {"set_an_existing_keyword",
     {"--set", "SN=TV2000A000000"},
     [](const json& s) { EXPECT_EQ(keyword(s, "SN")["value"], "TV2000A000000"); }},
    {"add_keywords_before_rv",
     {"--set", "PN=TV2-0001", "--set", "V1=rev B", "--set", "YA=x"},
     [](const json& s) {
         const json& kw = s["vpd"]["items"][1]["keywords"];
         // The four fields are SN, the three new ones and RV. A wrong count has to stop here,
         // since the indexes below would run past the array; ASSERT leaves just this lambda, and
         // the test body goes on.
         ASSERT_EQ(kw.size(), 5u);
         EXPECT_EQ(kw[1]["name"], "PN");
         EXPECT_EQ(kw[2]["value"], "rev B");
         EXPECT_EQ(kw[4]["name"], "RV");
         // The new fields take 11 + 8 + 4 = 23 bytes, each a 3-byte header plus its text. RV has
         // to give up that many for the end tag to keep its offset.
         EXPECT_EQ(s["vpd"]["items"][2]["offset"], 127);  // the end tag stays at 127
     }},
    {"id_string",
     {"--id-string", "Talvo2 Dual Port Server Adapter x"},
     [](const json& s) {
         EXPECT_EQ(s["vpd"]["items"][0]["text"], "Talvo2 Dual Port Server Adapter x");
     }},
    {"change_add_and_delete_records",
     {"--record", "pg:0x0150=7", "--record", "0x0158=0x00000002", "--delete-record", "pg:0x0154"},
     [](const json& s) {
         // Values come back as eight hex digits whatever form was typed, so 7 reads 0x00000007.
         EXPECT_EQ(record(s, 1, "0x0150"), "0x00000007");
         // A record given without a prefix lands in area 0, CONF; pg: selects area 1.
         EXPECT_EQ(record(s, 0, "0x0158"), "0x00000002");
         EXPECT_EQ(record(s, 1, "0x0154"), nullptr);
         EXPECT_EQ(s["areas"][1]["records"].size(), 2u);
     }},
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Edit& e, std::ostream* os) {
    *os << e.name;
}

class EditAgainstTool : public Workbench, public testing::WithParamInterface<Edit> {};

TEST_P(EditAgainstTool, EditedImagePassesCheckAndIsWhatTheToolPrograms) {
    std::vector<std::string> args = {"edit", "master.raw", "-o", "out.raw"};
    for (const std::string& a : GetParam().args) args.push_back(a);
    const RunResult r = talvoimg(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful edit is silent on both streams.
    EXPECT_EQ(r.out + r.err, "");
    const RunResult check = talvoimg({"check", "out.raw"});
    EXPECT_EQ(check.status, 0) << check.out;
    const RunResult show = talvoimg({"show", "--json", "out.raw"});
    ASSERT_EQ(show.status, 0);
    GetParam().expect(json::parse(show.out));
    const RunResult program = run({"-P", "out.raw"});
    ASSERT_EQ(program.status, 0) << program.err;
    // The comparison must come before the -M run below, which programs other MAC addresses into
    // the EEPROM.
    EXPECT_EQ(eeprom(), read_file(dir / "out.raw"));
    EXPECT_EQ(run({"-P", "out.raw", "-M", "025f3c112233"}).status, 0);
    // The board now carries the address from -M while out.raw still has the master's, and -c has
    // to accept that difference.
    EXPECT_EQ(run({"-c", "out.raw"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Edits, EditAgainstTool, testing::ValuesIn(kEdits),
                         [](const testing::TestParamInfo<Edit>& info) {
                             // The name becomes part of the test name, so it must be unique in the
                             // table and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* line;
};

// The 161 bytes of the first case: SN ends at 0x35 = 53, V1 takes 3 + 100, RV at its smallest 3 +
// 1 and the end tag 1. The ID case splits 0x00011f5a into device 0x0001 (high half) and vendor
// 0x1f5a (low half). The last case fails while the argument is parsed, so its line names neither
// the image nor "nothing written".
const Refusal kRefusals[] = {
    {"vpd_too_large",
     {"--set", "V1=" + std::string(100, 'x')},
     "talvoimg: master.raw: the VPD would take 161 bytes, more than the 128 of the VPD area; "
     "nothing written"},
    {"would_fail_check",
     {"--set", "SN=TV2"},
     "talvoimg: master.raw: the edited image would fail check: offset 0x25: SN has 3 bytes; -P -M "
     "would end with ERROR 068, -c with ERROR 017; nothing written"},
    {"rv_is_not_settable",
     {"--set", "RV=1"},
     "talvoimg: master.raw: --set takes PN, EC, SN, MN, V0-VZ and Y0-YZ, not RV; nothing written"},
    {"deleting_an_absent_keyword",
     {"--delete", "PN"},
     "talvoimg: master.raw: no keyword PN to delete; nothing written"},
    {"deleting_an_absent_record",
     {"--delete-record", "0x0200"},
     "talvoimg: master.raw: no record for register 0x0200 to delete; nothing written"},
    {"a_record_on_the_ids",
     {"--record", "0x1c00=0x00011f5a"},
     "talvoimg: master.raw: the edited image would fail check: offset 0x160: record for register "
     "0x1c00 sets the vendor ID 0x1f5a, device ID 0x0001 (configuration mirror at 0x1c00, chips "
     "above B2h), IDs the tool does not look for; -c, -V and the next run would end with ERROR "
     "040; nothing written"},
    {"no_value",
     {"--record", "0x0150"},
     "talvoimg: --record 0x0150: [conf:|pg:]REG=VALUE expected (numbers, 0x for hex)"},
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class EditRefusal : public Workbench, public testing::WithParamInterface<Refusal> {};

TEST_P(EditRefusal, OneLineAndNoFile) {
    std::vector<std::string> args = {"edit", "master.raw", "-o", "out.raw"};
    for (const std::string& a : GetParam().args) args.push_back(a);
    const RunResult r = talvoimg(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so an extra line fails the test as much as a wrong
    // one.
    EXPECT_EQ(r.err, std::string(GetParam().line) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.raw"));
}

INSTANTIATE_TEST_SUITE_P(Edits, EditRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Workbench, DumpPrintsARegionInHexOrRaw) {
    RunResult r = talvoimg({"dump", "master.raw", "conf", "--length", "0x10"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0x0100: 55 0f 3c 01 43 4f 4e 46 55 0f 00 01 02 5f 3c 00  |U.<.CONFU...._<.|\n");
    // Without --length the dump runs to the end of the image: 0x3fc is 1020, which leaves 4 of
    // 1024 bytes. The short row is padded so that the text column stays in place.
    r = talvoimg({"dump", "master.raw", "--offset", "0x3fc"});
    EXPECT_EQ(r.out, "0x03fc: 00 00 00 00                                      |....|\n");
    const std::vector<uint8_t> master = master_image();
    r = talvoimg({"dump", "master.raw", "pg", "--raw"});
    ASSERT_EQ(r.status, 0);
    // The string is built from a range, so zero bytes are kept and the length counts too: pg is
    // 0x18 = 24 bytes.
    EXPECT_EQ(r.out, std::string(master.begin() + 0x200, master.begin() + 0x218));
    r = talvoimg({"dump", "master.raw", "vpd", "--raw"});
    EXPECT_EQ(r.out, std::string(master.begin(), master.begin() + 128));
    // Offset 1025 lies beyond the 1024 bytes, 1000 + 25 = 1025 overruns them by one, and flash is
    // no region. The first entry spells out its type because the element type cannot be deduced
    // from bare braces.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"dump", "master.raw", "--offset", "1025"},
          {"dump", "master.raw", "--offset", "1000", "--length", "25"},
          {"dump", "master.raw", "flash"}}) {
        r = talvoimg(bad);
        EXPECT_EQ(r.status, 2) << bad[2];
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match at the start alone, which makes this a prefix test.
        EXPECT_EQ(r.err.rfind("talvoimg: ", 0), 0u) << r.err;
    }
}

TEST_F(Workbench, UnknownWordsAreNamed) {
    EXPECT_EQ(talvoimg({"bogus", "master.raw"}).err,
              "talvoimg: unknown command 'bogus' (talvoimg --help)\n");
    EXPECT_EQ(talvoimg({"show", "master.raw", "--bogus"}).err,
              "talvoimg: unknown option '--bogus' (talvoimg --help)\n");
    EXPECT_EQ(talvoimg({"show", "master.raw", "extra"}).err,
              "talvoimg: unknown argument 'extra' (talvoimg --help)\n");
}

TEST_F(Workbench, StandardInputAndOutputStandInForFiles) {
    RunResult r = shell("$T show - < master.raw");
    EXPECT_EQ(r.status, 0) << r.err;
    // With standard input the report shows "-" where the file name would be.
    EXPECT_EQ(r.out.rfind("-: 1024 bytes\n", 0), 0u) << r.out;
    ASSERT_EQ(talvoimg({"patch", "master.raw", "--mac", "025f3c112233", "--ports", "2", "-o",
                        "board.raw"})
                  .status,
              0);
    r = talvoimg({"patch", "master.raw", "--mac", "025f3c112233", "--ports", "2", "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto board = read_file(dir / "board.raw");
    EXPECT_EQ(r.out, std::string(board.begin(), board.end()));
    // The status is that of check, the last command in the pipe; a failed edit shows up through
    // check getting no valid image.
    r = shell("$T edit - -o - --set PN=P1 < master.raw | $T check -");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Workbench, FullDiskAndWriteErrorsAreErrorsWithTheirReason) {
    // /dev/full accepts an open but fails writes with "No space left on device"; a system without
    // it skips the test.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    for (const char* args : {"--help", "--version", "dump master.raw"}) {
        // Just standard output is redirected, so the error line still reaches r.err. The shell
        // splits "dump master.raw" into two arguments.
        const RunResult r = shell(std::string("$T ") + args + " > /dev/full");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, "talvoimg: cannot write standard output\n") << args;
    }
    // A directory as the output fails at open, while /dev/full below opens and fails at the write,
    // so both messages are covered.
    std::filesystem::create_directory(dir / "folder");
    RunResult r = talvoimg({"edit", "master.raw", "-o", "folder", "--set", "PN=P1"});
    EXPECT_EQ(r.err, "talvoimg: folder: cannot open for writing: Is a directory\n");
    r = talvoimg(
        {"patch", "master.raw", "--mac", "025f3c112233", "--ports", "1", "-o", "/dev/full"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "talvoimg: /dev/full: writing failed: No space left on device\n");
}

}  // namespace
