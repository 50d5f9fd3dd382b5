// Command-line parsing and validation, as a table of command lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/exit.h"
#include "app/getopt.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "tests/support/in_process.h"

namespace {

using namespace tv;

struct Parsed {
    bool usage = false;  // refused: usage text and status 1
    int opcode = -1;
    std::string file;
    int erase = 0;
    int index = -1, bus = -1, dev = -1;
    bool list = false, verbose = false, debug = false;
    std::string mac;
    int mac_ok = 1;
};

Parsed parse(std::vector<std::string> words) {
    testsupport::reset_all_state();
    words.insert(words.begin(), "talvovpd");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    auto old = set_exit_handler(throw_program_exit);
    Parsed p;
    testing::internal::CaptureStdout();
    try {
        talvovpd::parse_options(static_cast<int>(words.size()), argv.data(),
                                talvovpd::state.options);
    } catch (const ProgramExit& e) {
        p.usage = e.status == 1;
    }
    std::string out = testing::internal::GetCapturedStdout();
    set_exit_handler(old);
    if (p.usage) {
        EXPECT_NE(out.find("Usage:\n------\n"), std::string::npos);
    }
    p.opcode = talvovpd::state.options.opcode;
    p.file = talvovpd::state.options.RawFileName;
    p.erase = talvovpd::state.options.erase_data;
    p.index = talvovpd::state.options.dev_index;
    p.bus = talvovpd::state.options.bus_number;
    p.dev = talvovpd::state.options.dev_number;
    p.list = talvovpd::state.options.DeviceList;
    p.verbose = talvovpd::state.options.OptVerbose;
    p.debug = talvovpd::state.options.OptDebug;
    p.mac = talvovpd::state.options.mac_addr;
    p.mac_ok = talvovpd::state.options.mac_addr_ok;
    return p;
}

struct UsageCase {
    std::vector<std::string> words;
};

TEST(Options, RefusedCommandLinesPrintUsage) {
    const std::vector<UsageCase> cases = {
        {{}},                                             // no command
        {{"-R"}},                                         // argument missing at the end
        {{"-R", "-v"}},                                   // an argument may not begin with '-'
        {{"-R", "/tmp/a.raw"}},                           // ... nor with '/'
        {{"-R-x"}},                                       // same element
        {{"-R", "a.raw", "-G"}},                          // two commands
        {{"-l", "-a"}},                                   // -l counts as a command
        {{"-a", "-n", "Talvo#1", "-x", "1"}},             // two selections
        {{"-a", "-b", "1", "-b", "2"}},                   // -b twice without -d
        {{"-a", "-s", "01:00.0", "-b", "1", "-d", "0"}},  // -s is a selection of its own
        {{"-a", "-s", "1:", "-s", "2:"}},
        {{"-a", "-s", "01:20.0"}},  // a malformed address
        {{"-a", "word"}},           // a left-over word
        {{"word", "-a"}},           // a lone word ends the options
        {{"-a", "-"}},              // a lone dash ends them too
        {{"-h"}},
        {{"-?"}},
        {{"-a", "-q"}},           // unknown option
        {{"-a:"}},                // ':' is never an option
        {{"-M", "025f3"}},        // wrong length, no other command
        {{"-R", ""}},             // empty file name: no command
        {{"-R", "a.raw", "-u"}},  // -u only with -P (and -M alone)
        {{"-V", "a.raw", "-u"}},
        {{"-e", "-u"}},
        {{"-a", "-u"}},
        {{"-l", "-u"}},
        {{"-G", "-u"}},
        {{"-u"}},
        {{"-M", "025f3c112233", "-R", "a.raw", "-u"}},  // -R keeps its command
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.words) line += w + " ";
        EXPECT_TRUE(parse(c.words).usage) << line;
    }
}

TEST(Options, AcceptedCommandLines) {
    Parsed p = parse({"/R", "a.raw"});
    EXPECT_FALSE(p.usage);
    EXPECT_EQ(p.opcode, 0);
    EXPECT_EQ(p.file, "a.raw");

    p = parse({"-Ra.raw", "-vw"});
    EXPECT_EQ(p.opcode, 0);
    EXPECT_EQ(p.file, "a.raw");
    EXPECT_TRUE(p.verbose && p.debug);

    for (auto words : std::vector<std::vector<std::string>>{{"-e"}, {"-e", "-v"}}) {
        p = parse(words);
        EXPECT_FALSE(p.usage);
        EXPECT_EQ(p.opcode, 3);
        EXPECT_EQ(p.erase, 0);
    }
    EXPECT_EQ(parse({"-e", "ff"}).erase, 0xFF);
    EXPECT_EQ(parse({"-eff"}).erase, 0xFF);
    EXPECT_EQ(parse({"-e", "1FF"}).erase & 0xFF, 0xFF);

    p = parse({"-a", "--", "ignored"});  // "--" ends the options and is consumed...
    EXPECT_TRUE(p.usage);                // ...but the word behind it is left over
    p = parse({"-a", "--"});
    EXPECT_FALSE(p.usage);
    EXPECT_EQ(p.opcode, 6);
}

TEST(Options, WriteChangesGoesWithProgramming) {
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"-P", "a.raw", "-u"},
                                               {"-u", "-P", "a.raw", "-M", "025f3c112233"},
                                               {"-M", "025f3c112233", "-u"}}) {
        const Parsed p = parse(words);
        EXPECT_FALSE(p.usage) << words[0];
        EXPECT_TRUE(talvovpd::state.options.OptWriteChanges) << words[0];
    }
    parse({"-P", "a.raw"});  // starts from the program-start state
    EXPECT_FALSE(talvovpd::state.options.OptWriteChanges);
}

TEST(Options, MacAddressOption) {
    Parsed p = parse({"-M", "025f3c112233"});
    EXPECT_EQ(p.opcode, 7);
    EXPECT_EQ(p.mac, "025f3c112233");
    EXPECT_EQ(talvovpd::state.options.overwrite_mac_addr, 1);

    p = parse({"-P", "a.raw", "-M", "025f3"});  // accepted here, refused when patching
    EXPECT_FALSE(p.usage);
    EXPECT_EQ(p.opcode, 1);
    EXPECT_EQ(p.mac_ok, 0);

    p = parse({"-M", "025f3c112233", "-R", "a.raw"});  // -R keeps its command
    EXPECT_EQ(p.opcode, 0);
}

TEST(Options, SelectionsAndNumbers) {
    Parsed p = parse({"-a", "-d", "3", "-b", "1"});
    EXPECT_FALSE(p.usage);
    EXPECT_EQ(p.bus, 1);
    EXPECT_EQ(p.dev, 3);
    EXPECT_EQ(parse({"-a", "-x", "010"}).index, 8);
    EXPECT_EQ(parse({"-a", "-x", "0x10"}).index, 16);
    p = parse({"-a", "-x", "abc"});
    EXPECT_FALSE(p.usage);
    EXPECT_EQ(p.index, -1);
    EXPECT_EQ(talvovpd::state.options.unique_dev_selection, 1);

    parse({"-a", "-i", "3e7"});
    EXPECT_EQ(talvovpd::state.options.IoBase, 0x0300);

    parse({"-a", "-z", "7a20", "-y", "1f5a"});
    EXPECT_EQ(talvovpd::state.options.CardId[0].vendor_id, 0x1F5A);
    EXPECT_EQ(talvovpd::state.options.CardId[0].device_id, 0x7A20);

    p = parse({"-l", "-x", "0"});
    EXPECT_FALSE(p.usage);
    EXPECT_TRUE(p.list);
}

}  // namespace
