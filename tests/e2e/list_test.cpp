// End to end: listing, usage and adapter selection.
#include <gtest/gtest.h>

#include "tests/support/machine_builder.h"
#include "tests/support/run_tool.h"

namespace {

using namespace testsupport;

// Builds on adapter_at with function 0. The chip identifier and the device ID are set apart
// because the tool names a chip by the identifier: 0xB3 is shown as Talvo2, 0xB6 as TalvoMX and
// 0xB5 as Unknown, even with the default device ID 0x7A20.
AdapterSpec adapter(uint8_t chip_id, int bus, int device, uint16_t device_id = 0x7A20) {
    AdapterSpec a = adapter_at(bus, device, 0, device_id);
    a.chip_id = chip_id;
    return a;
}

// The table head is compared byte for byte. It is a plain pointer, so an expectation has to have a
// std::string on one side before a literal can be added to it.
const char* kHeader =
    "Index |   Chip Name   | PCI Bus | PCI Device | Vendor-ID | Device-ID\n"
    "--------------------------------------------------------------------\n";

// Each test describes its adapters, runs the real tool on that simulated machine and checks exit
// status, standard output and standard error separately: tables and hints are expected on the
// first stream, ERROR lines on the second.
class ListTest : public testing::Test {
protected:
    // Shared by all the runs of one test and used as their working directory, so a relative name
    // such as out.raw lands here and is still there when the next run starts.
    TempDir dir;
    // The machine is written anew for each call, so a test passes its whole adapter list every
    // time. The position in that list also ties an adapter to its EEPROM file: the first one reads
    // board1.eeprom.
    RunResult run(const std::vector<AdapterSpec>& adapters, const std::vector<std::string>& args,
                  HostSpec host = {}) {
        auto machine = write_machine(dir.path(), host, adapters);
        return run_tool(machine, args, dir.path());
    }
};

// The index counts from 0 over the whole table, while the number after # counts from 1 for each
// chip name. The third adapter is therefore index 2 but TalvoMX#1.
TEST_F(ListTest, ListsTwoTalvo2AndOneTalvoMX) {
    auto r = run({adapter(0xB3, 1, 0), adapter(0xB3, 2, 0), adapter(0xB6, 3, 5, 0x7A40)}, {"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("The following interfaces have been found: \n\n") + kHeader +
                         "  [0] |      Talvo2#1 |    1    |      0     |   0x1f5a  |  0x7a20\n"
                         "  [1] |      Talvo2#2 |    2    |      0     |   0x1f5a  |  0x7a20\n"
                         "  [2] |     TalvoMX#1 |    3    |      5     |   0x1f5a  |  0x7a40\n");
}

TEST_F(ListTest, TableOrderPutsEarlierEntriesFirstAndUnknownChips) {
    // 0x7A40 (entry 16) is listed after 0x7A20 (entry 6) whatever the buses;
    // chip 0xB5 has no name of its own.
    auto r = run({adapter(0xB6, 1, 0, 0x7A40), adapter(0xB5, 4, 0, 0x7A20)}, {"-l", "-x", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The adapter on bus 4 comes before the one on bus 1, and -x 0 does not narrow the table: both
    // rows are printed.
    EXPECT_NE(r.out.find("  [0] |     Unknown#1 |    4    |      0     |   0x1f5a  |  0x7a20\n"
                         "  [1] |     TalvoMX#1 |    1    |      0     |   0x1f5a  |  0x7a40\n"),
              std::string::npos)
        << r.out;
    // The notice that asks for a selection would start with this word; it has no place in a run
    // that was given -l and -x.
    EXPECT_EQ(r.out.find("Information"), std::string::npos);
}

// A refused adapter keeps its index but gets no name number. With the broken one at index 0, the
// usable one is listed as index 1, yet its name is Talvo2#1.
TEST_F(ListTest, AnAdapterThatCannotBeOpenedIsLeftOut) {
    AdapterSpec broken = adapter(0xB3, 1, 0);
    broken.cfg_fails = true;
    auto r = run({broken, adapter(0xB3, 2, 0)}, {"-l", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\nTALVOVPD  v1.14.4.2 (beta) (20060130)\n\n"
              "Scan for devices: ...                                 [ok]\n"
              "The following interfaces have been found: \n\n" +
                  std::string(kHeader) +
                  "  [1] |      Talvo2#1 |    2    |      0     |   0x1f5a  |  0x7a20\n");
    // The name and the index both select the adapter that can be opened.
    EXPECT_EQ(run({broken, adapter(0xB3, 2, 0)}, {"-a", "-n", "Talvo2#1"}).status, 0);
    EXPECT_EQ(run({broken, adapter(0xB3, 2, 0)}, {"-a", "-x", "1"}).status, 0);
    // Index 0 still belongs to the broken adapter, so selecting it fails and does not slide on to
    // the next one that opens.
    r = run({broken, adapter(0xB3, 2, 0)}, {"-a", "-x", "0", "-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR 041: Network Interface not found\n\n");
}

// No adapter opens: no table; a line says how many were refused and the
// library's text, with or without -v, and the run ends as when none is found.
// With and without -l (several adapters and no selection) alike.
TEST_F(ListTest, EveryAdapterRefusedEndsAsNoneFound) {
    AdapterSpec first = adapter(0xB3, 1, 0), second = adapter(0xB3, 2, 0);
    first.cfg_fails = second.cfg_fails = true;
    // The first element spells out its type because the list's element type is deduced from it;
    // the bare braces after it have no type of their own.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-l"}, {"-l", "-v"}, {"-a"}}) {
        SCOPED_TRACE(args.back());
        auto r = run({first, second}, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR 040: No network interface found\n\n");
        // "Index" is the first word of the table head, so its absence shows that no empty table
        // was printed.
        EXPECT_EQ(r.out.find("Index"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("None of the 2 matching network interfaces could be opened ("),
                  std::string::npos)
            << r.out;
    }
}

// One run maps at most 20 register files: -l lists the first 20 of 22 and
// says where it stopped; -x still reaches the 22nd.
TEST_F(ListTest, ListingSaysWhereTheMappingTableRanOut) {
    std::vector<AdapterSpec> many;
    // Buses rise with the position, so bus n is index n-1 and Talvo2#n: the last row that fits is
    // bus 20, index 19, Talvo2#20.
    for (int bus = 1; bus <= 22; ++bus) many.push_back(adapter(0xB3, bus, 0));
    auto r = run(many, {"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  [19] |     Talvo2#20 |    20    |"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Talvo2#21"), std::string::npos) << r.out;
    const std::string last =
        "  [19] |     Talvo2#20 |    20    |      0     |   0x1f5a  |  0x7a20\n"
        "\nStopped after the first 20 of 22 network interfaces: one run maps at most 20 "
        "register files (-x, -b/-d and -s reach the others)\n";
    // Has to stop the test here: with a shorter output the unsigned subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    r = run(many, {"-a", "-x", "21"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Twenty exactly: no such line.
    many.resize(20);
    // The boundary case: a full mapping table with nothing left over must not be reported as a
    // list cut short.
    r = run(many, {"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Stopped"), std::string::npos) << r.out;
}

// Without a selection the tool does not pick an adapter by itself: it prints the table and the
// switches that would choose one, then fails. The whole text is compared, so any change of wording
// shows up here.
TEST_F(ListTest, SeveralAdaptersWithoutSelection) {
    auto r = run({adapter(0xB3, 1, 0), adapter(0xB3, 2, 0)}, {"-a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("\nInformation - Multiple network interfaces on your system !\n"
                                 "The following interfaces have been found: \n\n") +
                         kHeader +
                         "  [0] |      Talvo2#1 |    1    |      0     |   0x1f5a  |  0x7a20\n"
                         "  [1] |      Talvo2#2 |    2    |      0     |   0x1f5a  |  0x7a20\n"
                         "\nPlease add:\n"
                         "   switch -n <chip_name#number> or\n"
                         "   switch -x <index> or\n"
                         "   switches -b <pci_bus> and -d <pci_device>\n\n"
                         "   examples: talvovpd -n Talvo#1 -r vpd.raw\n"
                         "             talvovpd -x 2 -r vpd.raw\n"
                         "             talvovpd -b 1 -d 10 -r vpd.raw\n\n");
    EXPECT_EQ(r.err, "ERROR 045: More than one matching network interface found\n\n");
}

TEST_F(ListTest, SelectionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // One adapter exists, at index 0 on bus 1. So -x 1 is one past the end, -b without -d finds
    // nothing even with the right bus, and Talvo2#01 fails because the number in a name is matched
    // as text, not by value.
    const std::vector<Case> cases = {
        {{"-a", "-x", "1"}, "ERROR 041: Network Interface not found\n\n"},
        {{"-a", "-b", "1"}, "ERROR 041: Network Interface not found\n\n"},
        {{"-a", "-n", "Talvo2#01"}, "ERROR 041: Network Interface not found\n\n"},
        {{"-a", "-n", std::string(40, 'x')}, "ERROR 041: Network Interface not found\n\n"},
        // Longer than a path may be: still a name that matches nothing.
        {{"-a", "-n", std::string(4096, 'x')}, "ERROR 041: Network Interface not found\n\n"},
        {{"-a", "-n", std::string(5000, 'x')}, "ERROR 041: Network Interface not found\n\n"},
    };
    for (const auto& c : cases) {
        auto r = run({adapter(0xB3, 1, 0)}, c.args);
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ListTest, NoAdapterAndNoBios) {
    auto r = run({}, {"-l"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR 040: No network interface found\n\n");

    // An adapter is present this time, so the different error shows that the library's start
    // failed, not the search.
    HostSpec no_bios;
    no_bios.pci_bios = false;
    r = run({adapter(0xB3, 1, 0)}, {"-l"}, no_bios);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR 010: Initialize manufacturing tool library failed\n\n");
}

// IDs given with -y and -z are searched besides the built-in ones. As 1f5a:7a20 is already built
// in, the single adapter is found twice, becomes Talvo2#1 and Talvo2#2, and -a then lacks a
// selection.
TEST_F(ListTest, UserIdsListTheAdapterTwice) {
    auto r = run({adapter(0xB3, 1, 0)}, {"-a", "-y", "1f5a", "-z", "7a20"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  [1] |      Talvo2#2 |"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "ERROR 045: More than one matching network interface found\n\n");
}

// Two adapters are present, so a name that was ignored would end in ERROR 045 and one that did not
// match in ERROR 041; status 0 needs a real match.
TEST_F(ListTest, SelectByNameIgnoringCase) {
    for (const char* name : {"talvo2#2", "TALVO2#2", "Talvo2#2"}) {
        auto r = run({adapter(0xB3, 1, 0), adapter(0xB3, 2, 0)}, {"-a", "-n", name});
        EXPECT_EQ(r.status, 0) << name << r.err;
    }
}

TEST_F(ListTest, WindowsHostsAreRefused) {
    struct Case {
        uint8_t al1600, al4680;
        uint16_t dos;
        bool refused;
    };
    // The first row is the accepted baseline and each other row changes one value of it, so a
    // failing row points at one check. For the DOS version, 0x0007 and 0x0008 pass while 0x0009 is
    // already refused.
    const std::vector<Case> cases = {
        {0x00, 0x80, 0x0007, false}, {0x80, 0x80, 0x0007, false}, {0x03, 0x80, 0x0007, true},
        {0x00, 0x00, 0x0007, true},  {0x00, 0x80, 0x3205, true},  {0x00, 0x80, 0x0A14, true},
        {0x00, 0x80, 0x0009, true},  {0x00, 0x80, 0x0008, false},
    };
    for (const auto& c : cases) {
        HostSpec host;
        host.int2f_1600_al = c.al1600;
        host.int2f_4680_al = c.al4680;
        host.dos_true_version = c.dos;
        auto r = run({adapter(0xB3, 1, 0)}, {"-l"}, host);
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err,
                      "ERROR 002: This version of TALVOVPD is not able to run in Windows "
                      "Environment !!!\n");
            // The refusal comes before anything is listed, although the machine has a usable
            // adapter.
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}

TEST_F(ListTest, UsageTextAndMalformedMachineFile) {
    auto r = run({adapter(0xB3, 1, 0)}, {"-h"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. Help
    // ends with status 1 even when it was asked for.
    EXPECT_EQ(r.out.rfind("\nTALVOVPD  v1.14.4.2 (beta) (20060130)\n\nUsage:\n------\n", 0), 0u);
    EXPECT_NE(r.out.find("\t-h|?      Print this help\n"), std::string::npos);

    write_file(dir / "bad.toml",
               {'[', 'h', 'o', 's', 't', ']', '\n', 'x', ' ', '=', ' ', '1', '\n'});
    r = run_tool(dir / "bad.toml", {"-l"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("bad.toml:2:"), std::string::npos) << r.err;
    // Exactly one line break: the file's error is reported in a single line, with no usage text or
    // ERROR line after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// -b/-d with two functions at that bus and device takes the first in list
// order and says so, naming the -s that reaches the other; with one function
// there is no such line.
TEST_F(ListTest, BusAndDeviceSayWhichFunctionTheyTook) {
    // The helper sets function 0, so the second function of the same board position is made by
    // hand.
    AdapterSpec second_function = adapter(0xB3, 2, 0);
    second_function.function = 1;
    const std::vector<AdapterSpec> boards = {adapter(0xB3, 1, 0), adapter(0xB3, 2, 0),
                                             second_function};
    // Fills board 1 with 0x11, board 2 with 0x22 and board 3 with 0x33, so one byte of the saved
    // image identifies the board that was read.
    for (size_t n = 0; n < boards.size(); ++n)
        write_file(dir / ("board" + std::to_string(n + 1) + ".eeprom"),
                   std::vector<uint8_t>(1024, static_cast<uint8_t>(0x11 * (n + 1))));
    const std::string line =
        "\nInformation - more than one function at PCI bus 2, device 0: taking 02:00.0 (-s "
        "02:00.1 selects another)\n";
    auto r = run(boards, {"-R", "out.raw", "-b", "2", "-d", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(line, 0), 0u) << r.out;
    // 0x22 is board 2, which is 02:00.0: the adapter read is the one the notice names.
    EXPECT_EQ(read_file(dir / "out.raw"), std::vector<uint8_t>(1024, 0x22));
    r = run(boards, {"-R", "out.raw", "-b", "1", "-d", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Information"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir / "out.raw"), std::vector<uint8_t>(1024, 0x11));
}

// -s picks by PCI address alone. Each board holds an image of its own, so
// the file -R writes tells which board the run read.
TEST_F(ListTest, SelectBySlot) {
    AdapterSpec second_function = adapter(0xB3, 2, 0);
    second_function.function = 1;
    AdapterSpec broken = adapter(0xB3, 4, 0);
    broken.cfg_fails = true;
    const std::vector<AdapterSpec> boards = {adapter(0xB3, 1, 0), adapter(0xB3, 2, 0),
                                             second_function, adapter(0xB6, 3, 0x1f, 0x7A40),
                                             broken};
    for (size_t n = 0; n < boards.size(); ++n)
        write_file(dir / ("board" + std::to_string(n + 1) + ".eeprom"),
                   std::vector<uint8_t>(1024, static_cast<uint8_t>(0x11 * (n + 1))));
    struct Case {
        std::string slot;
        int board;  // 1-based; 0: the run fails with `err`
        std::string err;
    };
    const std::string not_found = "ERROR 041: Network Interface not found\n\n";
    const std::string several = "ERROR 045: More than one matching network interface found\n\n";
    // Parts left out or given as * match anything, and digits are hexadecimal in either case. "2:"
    // fits both functions on bus 2, and a bare "0" is a device number, which fits boards 1 to 3;
    // ".1" fits only the one adapter with function 1.
    const std::vector<Case> cases = {
        {"01:00.0", 1, ""},
        {"0000:02:00.1", 3, ""},
        {"2:0.0", 2, ""},
        {"1:", 1, ""},
        {"3:1F", 4, ""},
        {"*:03:1f.*", 4, ""},
        {".1", 3, ""},
        {"02:00.2", 0, not_found},
        {"0001:01:00.0", 0, not_found},  // the tool reaches domain 0 only
        {"04:00.0", 0, not_found},       // there, but it cannot be opened
        {"2:", 0, several},
        {"0", 0, several},
    };
    for (const auto& c : cases) {
        // Without this, the image of the case before could pass for this one's, and a failing case
        // could not show that it wrote no file.
        std::filesystem::remove(dir / "out.raw");
        auto r = run(boards, {"-R", "out.raw", "-s", c.slot});
        if (c.board != 0) {
            EXPECT_EQ(r.status, 0) << c.slot << ": " << r.err;
            EXPECT_EQ(r.err, "") << c.slot;
            EXPECT_EQ(read_file(dir / "out.raw"),
                      std::vector<uint8_t>(1024, static_cast<uint8_t>(0x11 * c.board)))
                << c.slot;
        } else {
            EXPECT_EQ(r.status, 1) << c.slot;
            EXPECT_EQ(r.err, c.err) << c.slot;
            EXPECT_FALSE(std::filesystem::exists(dir / "out.raw")) << c.slot;
        }
    }
    // Several matches are named; the one that cannot be opened is not.
    auto r = run(boards, {"-a", "-s", "0"});
    // Board 5 at 04:00.0 also has device number 0, but it cannot be opened and so does not count
    // as a match.
    EXPECT_EQ(r.out,
              "\nThese network interfaces match the selection:\n"
              "   0000:01:00.0\n   0000:02:00.0\n   0000:02:00.1\n\n");
    // -y/-z that name a supported adapter list it twice: still one function.
    r = run(boards, {"-a", "-s", "01:00.0", "-y", "1f5a", "-z", "7a20"});
    // Unlike the run in UserIdsListTheAdapterTwice, which selects nothing, this one compares
    // addresses, so two entries for one function are no ambiguity.
    EXPECT_EQ(r.status, 0) << r.err;
    // A malformed address is a usage error that names -s, before any adapter
    // is looked at.
    r = run(boards, {"-a", "-s", "01:00.8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Usage:\n------\n"), std::string::npos);
    EXPECT_EQ(r.err,
              "talvovpd: -s '01:00.8' is not a PCI address as lspci -s takes it (BB:DD.F in "
              "hexadecimal; a part may be left out or be *)\n");
}

}  // namespace
