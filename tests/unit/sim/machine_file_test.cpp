// Machine file: every malformed file is refused with "<file>:<line>: <problem>"
// and leaves nothing behind; omitted keys take their documented defaults.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "tests/support/run_tool.h"
#include "tests/unit/sim/sim_rig.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;

// A valid machine; each error case replaces one of its lines (1-based).
const std::vector<std::string> kBase = {
    "[host]",                            // 1
    "access_ns = 1000",                  // 2
    "",                                  // 3
    "[[adapter]]",                       // 4
    "bus = 1",                           // 5
    "device = 0",                        // 6
    "vendor_id = 0x1F5A",                // 7
    "device_id = 0x7A20",                // 8
    "chip_id = 0xB3",                    // 9
    "mem_base = 0xFE000000",             // 10
    "io_base = 0xE000",                  // 11
    "eeprom_size = 1024",                // 12
    "eeprom_image = \"board1.eeprom\"",  // 13
    "",                                  // 14: room for extra keys
};

// A second adapter, its [[adapter]] header on line 15 when it replaces line 14.
std::string second_adapter(const std::string& mem, const std::string& io, int bus = 2,
                           const std::string& image = "board2.eeprom") {
    return "\n[[adapter]]\nbus = " + std::to_string(bus) +
           "\ndevice = 0\nvendor_id = 0x1F5A\ndevice_id = 0x7A20\nchip_id = 0xB3\nmem_base = " +
           mem + "\nio_base = " + io + "\neeprom_size = 1024\neeprom_image = \"" + image + "\"";
}

std::string machine_text(int line, const std::string& replacement) {
    std::string text;
    for (size_t i = 0; i < kBase.size(); ++i)
        text += (static_cast<int>(i + 1) == line ? replacement : kBase[i]) + "\n";
    return text;
}

struct BadFile {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    int line;  // line of kBase replaced
    std::string replacement;
    int error_line;
    std::string problem;  // "" for syntax errors: only the prefix is checked
};

// Looks at the folder itself and does not descend; names are enough to notice a file that was
// added or removed.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class MachineFileErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(MachineFileErrors, RefusedWithFileAndLineAndNothingWritten) {
    const BadFile& c = GetParam();
    testsupport::TempDir dir;
    fs::path machine = dir / "machine.toml";
    std::ofstream(machine) << machine_text(c.line, c.replacement);
    // Taken once the machine file exists but before loading, so an EEPROM image or a trace file
    // left by the refused load would show up as a difference.
    auto before = files_in(dir.path());

    try {
        // A trace path is passed so that creating the trace too early would also be caught.
        sim::load_machine(machine.string(), (dir / "trace.txt").string());
        FAIL() << "accepted";
    } catch (const sim::MachineFileError& e) {
        std::string prefix = machine.string() + ":" + std::to_string(c.error_line) + ": ";
        // An empty problem text limits the check to file and line. The last row, with an image in
        // a folder that does not exist, uses this too, although its syntax is valid.
        if (c.problem.empty())
            EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
        else
            EXPECT_EQ(e.what(), prefix + c.problem);
    }
    EXPECT_EQ(files_in(dir.path()), before) << "a file was written";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MachineFileErrors,
    ::testing::Values(
        BadFile{"Syntax", 5, "bus = = 1", 5, ""}, BadFile{"DuplicateKey", 6, "bus = 2", 6, ""},
        BadFile{"UnknownTopLevelKey", 3, "colour = 1", 3, "unknown key 'colour'"},
        BadFile{"UnknownHostKey", 2, "acces_ns = 1000", 2, "unknown key 'acces_ns'"},
        BadFile{"UnknownAdapterKey", 14, "eeprom = 1", 14, "unknown key 'eeprom'"},
        BadFile{"WrongType", 5, "bus = \"1\"", 5, "bus: expected an integer"},
        BadFile{"WrongBoolType", 14, "pcie = 1", 14, "pcie: expected true or false"},
        BadFile{"BusRange", 5, "bus = 256", 5, "bus: 256 is out of range 0..255"},
        BadFile{"DeviceRange", 6, "device = 32", 6, "device: 32 is out of range 0..31"},
        BadFile{"FunctionRange", 14, "function = 8", 14, "function: 8 is out of range 0..7"},
        BadFile{"IdRange", 7, "vendor_id = 0x10000", 7,
                "vendor_id: 0x10000 is out of range 0x0..0xffff"},
        BadFile{"ChipIdRange", 9, "chip_id = 256", 9, "chip_id: 256 is out of range 0..255"},
        BadFile{"PortsRange", 14, "ports = 3", 14, "ports: 3 is out of range 1..2"},
        BadFile{"NegativeBus", 5, "bus = -1", 5, "bus: -1 is out of range 0..255"},
        BadFile{"MissingChipId", 9, "", 4, "missing key 'chip_id'"},
        BadFile{"MissingImage", 13, "", 4, "missing key 'eeprom_image'"},
        BadFile{"MissingMemBase", 10, "", 4, "missing key 'mem_base'"},
        BadFile{"MissingIoBase", 11, "", 4, "missing key 'io_base'"},
        BadFile{"MemBaseUnaligned", 10, "mem_base = 0xFE001000", 10,
                "mem_base: 0xfe001000 is not a non-zero multiple of 0x4000"},
        BadFile{"MemBaseZero", 10, "mem_base = 0", 10,
                "mem_base: 0x0 is not a non-zero multiple of 0x4000"},
        BadFile{"MemBaseAbove4G", 10, "mem_base = 0x100000000", 10,
                "mem_base: 0x100000000 is out of range 0x0..0xffffc000"},
        BadFile{"IoBaseUnaligned", 11, "io_base = 0xE080", 11,
                "io_base: 0xe080 is not a non-zero multiple of 0x100"},
        BadFile{"IoBaseTooHigh", 11, "io_base = 0x10000", 11,
                "io_base: 0x10000 is out of range 0x0..0xff00"},
        BadFile{"EepromSize", 12, "eeprom_size = 100", 12,
                "eeprom_size: 100 is not one of 128, 256, 512, 1024, 2048"},
        BadFile{"EmptyImageName", 13, "eeprom_image = \"\"", 13,
                "eeprom_image: the file name is empty"},
        BadFile{"ReadUs", 14, "read_us = 10000001", 14,
                "read_us: 10000001 is out of range 0..10000000"},
        BadFile{"WriteUsNegative", 14, "write_us = -1", 14,
                "write_us: -1 is out of range 0..10000000"},
        BadFile{"AccessNsZero", 2, "access_ns = 0", 2, "access_ns: 0 is out of range 1..1000000"},
        BadFile{"SleepOvershootRange", 2, "sleep_overshoot_us = 1000001", 2,
                "sleep_overshoot_us: 1000001 is out of range 0..1000000"},
        BadFile{"SleepJitterRange", 2, "sleep_jitter_us = -1", 2,
                "sleep_jitter_us: -1 is out of range 0..1000000"},
        BadFile{"SleepOutlierEveryOne", 2, "sleep_outlier_every = 1", 2,
                "sleep_outlier_every: 1 would make every sleep an outlier (0 for none, or "
                "2..1000000)"},
        BadFile{"SleepOutlierRange", 2, "sleep_outlier_us = 10000001", 2,
                "sleep_outlier_us: 10000001 is out of range 0..10000000"},
        BadFile{"RealSleepsWithAModel", 2, "real_sleeps = true\nsleep_jitter_us = 5", 3,
                "sleep_jitter_us: not used with real_sleeps = true"},
        BadFile{"RealtimeNotBoolean", 2, "realtime = 1", 2, "realtime: expected true or false"},
        BadFile{"SignalName", 2, "signal = \"SIGKILL\"", 2,
                "signal: 'SIGKILL' is not one of SIGINT, SIGTERM, SIGHUP, SIGQUIT"},
        BadFile{"SignalNumber", 2, "signal = 2", 2, "signal: expected a string"},
        BadFile{"SignalAfterWritesNegative", 2, "signal_after_writes = -1", 2,
                "signal_after_writes: -1 is out of range 0..2147483647"},
        BadFile{"BarName", 14, "bars = [\"rom\"]", 14,
                "bars: 'rom' is not one of mem32, mem64, io, none"},
        BadFile{"BarSlots", 14, "bars = [\"mem64\", \"mem64\", \"mem64\", \"io\"]", 14,
                "bars: 7 register slots listed, at most 6 exist (mem64 takes two)"},
        BadFile{"BarsNotArray", 14, "bars = \"mem64\"", 14, "bars: expected an array"},
        BadFile{"UnknownFaultKey", 14, "[adapter.faults]\nbroken = true", 15,
                "unknown key 'broken'"},
        BadFile{"UnreadableOutside", 14, "[adapter.faults]\nunreadable = [0, 1024]", 15,
                "unreadable: 1024 is out of range 0..1023"},
        BadFile{"FlipKey", 14, "[adapter.faults]\nflip = [{ offset = 1, bit = 2 }]", 15,
                "unknown key 'bit'"},
        BadFile{"FlipMask", 14, "[adapter.faults]\nflip = [{ offset = 1, mask = 0x100 }]", 15,
                "mask: 0x100 is out of range 0x0..0xff"},
        BadFile{"WriteAlsoPastTheEnd", 14,
                "[adapter.faults]\nwrite_also = [{ offset = 0x3F0, length = 0x20, to = 0 }]", 15,
                "write_also: a block of 32 bytes reaches past the EEPROM's 1024"},
        BadFile{"WriteAlsoTargetPastTheEnd", 14,
                "[adapter.faults]\nwrite_also = [{ offset = 0, length = 0x20, to = 0x3F0 }]", 15,
                "write_also: a block of 32 bytes reaches past the EEPROM's 1024"},
        BadFile{"WriteAlsoEmpty", 14,
                "[adapter.faults]\nwrite_also = [{ offset = 0, length = 0, to = 0x100 }]", 15,
                "length: 0 is out of range 1..1024"},
        BadFile{"RedirectOverlap", 14,
                "[adapter.faults]\nredirect = [{ offset = 0x100, length = 0x20, to = 0x110 }]", 15,
                "redirect: the blocks at offset and at to overlap"},
        BadFile{"RedirectMissingTo", 14,
                "[adapter.faults]\nredirect = [{ offset = 0x100, length = 0x20 }]", 15,
                "missing key 'to'"},
        BadFile{"RedirectNotTables", 14, "[adapter.faults]\nredirect = [0x100]", 15,
                "redirect: expected tables { offset = ..., length = ..., to = ... }"},
        BadFile{"DisturbOutside", 14, "[adapter.faults]\ndisturb = [{ offset = 1024, mask = 1 }]",
                15, "offset: 1024 is out of range 0..1023"},
        BadFile{"DisturbKey", 14, "[adapter.faults]\ndisturb = [{ page = 0x100, mask = 1 }]", 15,
                "unknown key 'page'"},
        BadFile{"ResetAfterReloadNotBoolean", 14, "[adapter.faults]\nreset_stuck_after_reload = 1",
                15, "reset_stuck_after_reload: expected true or false"},
        BadFile{"StuckAfterNegative", 14, "[adapter.faults]\nstuck_after = -1", 15,
                "stuck_after: -1 is out of range 0..1000000000"},
        BadFile{"AdapterNotArray", 4, "[adapter]", 4, "adapter: expected [[adapter]] tables"},
        BadFile{"SameBusDeviceFunction", 14, second_adapter("0xFD000000", "0xD000", 1), 15,
                "adapter 01:00.0 is listed twice (the adapter at line 4)"},
        BadFile{"MemoryOverlap", 14, second_adapter("0xFE000000", "0xD000"), 15,
                "mem_base: the memory range overlaps another (the adapter at line 4)"},
        BadFile{"PortOverlap", 14, second_adapter("0xFD000000", "0xE000"), 15,
                "io_base: the port range overlaps another (the adapter at line 4)"},
        BadFile{"NoImageFolder", 13, "eeprom_image = \"missing/board1.eeprom\"", 13, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MachineFileErrorsMore, SharedImageFileIsRefused) {
    testsupport::TempDir dir;
    fs::path machine = dir / "machine.toml";
    // The ./ spells the same file differently, so comparing the two names as text would not notice
    // the clash. Bus, memory and ports all differ from the first adapter's, leaving the image as
    // the sole conflict.
    std::ofstream(machine) << machine_text(
        14, second_adapter("0xFD000000", "0xD000", 2, "./board1.eeprom"));
    try {
        sim::load_machine(machine.string(), "");
        FAIL() << "accepted";
    } catch (const sim::MachineFileError& e) {
        std::string what = e.what();
        EXPECT_EQ(what.substr(0, machine.string().size() + 5), machine.string() + ":24: ");
        EXPECT_NE(what.find("is already the image of the adapter at line 4"), std::string::npos)
            << what;
    }
    EXPECT_FALSE(fs::exists(dir / "board1.eeprom"));
}

TEST(MachineFileErrorsMore, ImageOfTheWrongSizeNamesItsLine) {
    testsupport::TempDir dir;
    fs::path machine = dir / "machine.toml";
    std::ofstream(machine) << machine_text(0, "");
    testsupport::write_file(dir / "board1.eeprom", std::vector<uint8_t>(1000, 0xAB));
    try {
        sim::load_machine(machine.string(), "");
        FAIL() << "accepted";
    } catch (const sim::MachineFileError& e) {
        EXPECT_EQ(e.what(), machine.string() + ":13: eeprom_image: '" +
                                (dir / "board1.eeprom").string() +
                                "' holds 1000 bytes, eeprom_size is 1024");
    }
    // A refused image must stay as it was: neither padded to 1024 bytes nor overwritten.
    EXPECT_EQ(testsupport::read_file(dir / "board1.eeprom"), std::vector<uint8_t>(1000, 0xAB));
}

TEST(MachineFileErrorsMore, MissingFileIsLineZero) {
    testsupport::TempDir dir;
    std::string path = (dir / "absent.toml").string();
    try {
        sim::load_machine(path, "");
        FAIL() << "accepted";
    } catch (const sim::MachineFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  path + ":0: cannot read the file: No such file or directory");
    }
}

// What loading `path` throws, tried as the user nobody when the test runs as
// root (root reads every file); nullopt when the user cannot be changed or
// the path cannot be reached as that user.
std::optional<std::string> load_error_as_user(const fs::path& path) {
    // The load runs in a forked child because giving up root could not be undone for the rest of
    // the test process. The message comes back through the pipe and the outcome as exit status: 0
    // for a refusal whose text was sent, 1 for a file that loaded, 2 when the attempt was not
    // possible, 3 when the text could not be written.
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        constexpr uid_t kNobody = 65534;
        // Groups go first and the user ID last, since after the user ID has changed the process no
        // longer has the right to change its groups. When the test does not run as root, this is
        // skipped and the current user tries the file.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
             setresuid(kNobody, kNobody, kNobody) != 0))
            _exit(2);
        // Tests existence, not readability. It fails when a folder on the way cannot be searched
        // by this user, a case that would otherwise be mistaken for the refusal under test.
        if (access(path.c_str(), F_OK) != 0) _exit(2);
        try {
            sim::load_machine(path.string(), "");
        } catch (const sim::MachineFileError& e) {
            ssize_t n = write(fds[1], e.what(), std::strlen(e.what()));
            _exit(n > 0 ? 0 : 3);
        }
        // _exit leaves without running exit handlers or flushing output buffers copied from the
        // parent, which would otherwise run or print a second time.
        _exit(1);
    }
    // The parent must close its own write end, or the read loop below would never see the end of
    // the data.
    close(fds[1]);
    std::string text;
    char buf[512];
    // Reads until the child has closed its end and only then waits for it, so the child cannot
    // block on a full pipe while the parent waits.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
    // Covers a child killed by a signal, for example after an exception of another type, as well
    // as statuses 1 and 3. The fixed text cannot equal the expected message, so the caller's
    // comparison fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "loaded or crashed";
    return text;
}

TEST(MachineFileErrorsMore, FolderAndUnreadableFileAreLineZero) {
    testsupport::TempDir dir;
    // Others get the right to pass through the folder but not to list it. The unprivileged child
    // needs that to reach the locked file; without it the access check would fail and the test
    // would be skipped.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::create_directory(dir / "folder.toml");
    fs::path locked = dir / "locked.toml";
    std::ofstream(locked) << machine_text(0, "");
    // Removed after the content is written. With no permission bits left even the owner is
    // refused, so the test also works when it does not run as root.
    fs::permissions(locked, fs::perms::none);

    try {
        sim::load_machine((dir / "folder.toml").string(), "");
        FAIL() << "a folder was loaded";
    } catch (const sim::MachineFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  (dir / "folder.toml").string() + ":0: cannot read the file: Is a directory");
    }
    std::optional<std::string> error = load_error_as_user(locked);
    // Placed after the folder check, so that half of the test has run even where the user cannot
    // be changed.
    if (!error) GTEST_SKIP() << "cannot try the file as a user without the right to read it";
    EXPECT_EQ(*error, locked.string() + ":0: cannot read the file: Permission denied");
    EXPECT_FALSE(fs::exists(dir / "board1.eeprom"));
}

TEST(MachineFileErrorsMore, ToolEndsOnAFolderBeforeReadingItsOptions) {
    testsupport::TempDir dir;
    // A folder in place of the machine file is an error that does not depend on file permissions
    // or on the user running the test.
    fs::create_directory(dir / "machine");
    // An option the tool does not know would give the usage text; the
    // machine file's line comes first and alone.
    auto r = testsupport::run_tool(dir / "machine", {"-Q"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // Compares the complete error output, so usage text or a second message would fail the test.
    EXPECT_EQ(r.err, (dir / "machine").string() + ":0: cannot read the file: Is a directory\n");
    EXPECT_EQ(r.out, "");
}

TEST(MachineFileErrorsMore, MoreThan300AdaptersNamesTheFirstTooMany) {
    std::vector<AdapterSpec> adapters(301);
    for (size_t n = 0; n < adapters.size(); ++n) {
        // 32 devices per bus keep every address distinct: number 300 lands on bus 9, device 12. A
        // duplicate address would be a different error from the one wanted here.
        adapters[n].bus = static_cast<int>(n / 32);
        adapters[n].device = static_cast<int>(n % 32);
        // Memory alone, because I/O windows would run out first: io_base is a non-zero multiple of
        // 100h up to FF00h, which leaves room for 255 windows and not for 301.
        adapters[n].bars = {"mem32"};
    }
    testsupport::TempDir dir;
    std::string text = testsupport::machine_toml({}, adapters);
    fs::path machine = testsupport::write_machine(dir.path(), {}, adapters);
    // The line of the 301st [[adapter]] header.
    size_t pos = 0;
    // Each search starts one character past the previous match, so the loop ends on the 301st
    // header. The line number is then one more than the count of newlines before it.
    for (int i = 0; i < 301; ++i) pos = text.find("[[adapter]]", i ? pos + 1 : 0);
    int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + pos, '\n'));
    try {
        sim::load_machine(machine.string(), "");
        FAIL() << "accepted";
    } catch (const sim::MachineFileError& e) {
        EXPECT_EQ(e.what(),
                  machine.string() + ":" + std::to_string(line) + ": more than 300 adapters");
    }
    // None of the 301 images may exist: the limit has to be enforced before the first image is
    // created.
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"machine.toml"});
}

TEST(MachineFileErrorsMore, ExactlyThreeHundredAdaptersLoad) {
    std::vector<AdapterSpec> adapters(300);
    for (size_t n = 0; n < adapters.size(); ++n) {
        adapters[n].bus = static_cast<int>(n / 32);
        adapters[n].device = static_cast<int>(n % 32);
        adapters[n].bars = {"mem32"};
    }
    SimRig rig(adapters);
    uint16_t bdf = 0;
    // The index counts from 0, so 299 is the last adapter: 299 / 32 gives bus 9, and the remainder
    // 11 is the device. Index 300 must find nothing.
    EXPECT_TRUE(rig.p().pci_find_device(0x7A20, 0x1F5A, 299, bdf).ok());
    EXPECT_EQ(bdf, (9 << 8) | (11 << 3));
    EXPECT_FALSE(rig.p().pci_find_device(0x7A20, 0x1F5A, 300, bdf).ok());
}

// A minimal file: [host] and every optional key left out.
TEST(MachineFileDefaults, OmittedKeysTakeTheDocumentedValues) {
    testsupport::TempDir dir;
    // The machine file sits one folder below the temporary one, so an image created relative to
    // any other folder would be missed by the check below.
    fs::create_directory(dir / "boards");
    fs::path machine = dir / "boards" / "machine.toml";
    std::ofstream(machine) << "[[adapter]]\nbus = 3\ndevice = 4\nvendor_id = 0x1F5A\n"
                              "device_id = 0x7A21\nchip_id = 0xB3\nmem_base = 0xFE000000\n"
                              "io_base = 0xE000\neeprom_size = 512\neeprom_image = \"b.eeprom\"\n";
    auto p = sim::load_machine(machine.string(), "");

    // The image is created next to the machine file, 0xFF-filled.
    EXPECT_EQ(testsupport::read_file(dir / "boards" / "b.eeprom"), std::vector<uint8_t>(512, 0xFF));
    uint32_t edx = 0;
    EXPECT_TRUE(p->pci_bios_present(edx).ok());
    EXPECT_EQ(edx & 0xFFFF, 0x4350u);
    EXPECT_EQ(p->int2f_1600_al(), 0x00);
    EXPECT_EQ(p->int2f_4680_al(), 0x80);
    EXPECT_EQ(p->int21_3306_bx(), 0x0007);

    uint16_t bdf = 0, v = 0;
    ASSERT_TRUE(p->pci_find_device(0x7A21, 0x1F5A, 0, bdf).ok());
    // Bus in the upper byte, device in bits 7 to 3, function in bits 2 to 0. The adapter must be
    // found first, as the configuration reads below all use this address.
    EXPECT_EQ(bdf, (3 << 8) | (4 << 3) | 0);  // function 0
    p->pci_read_config_word(bdf, 0x2C, v);
    EXPECT_EQ(v, 0x1F5A);
    p->pci_read_config_word(bdf, 0x2E, v);
    EXPECT_EQ(v, 0x0001);
    p->pci_read_config_word(bdf, 0x10, v);
    // The low word of the first base register. FE000000h has no bits there, so what remains is the
    // 64-bit type value 4.
    EXPECT_EQ(v, 0x0004);  // mem64 first
    p->pci_read_config_word(bdf, 0x18, v);
    // A 64-bit base register fills 10h and 14h, which makes 18h the next free slot. E001h is the
    // io_base E000h with the I/O bit set.
    EXPECT_EQ(v, 0xE001);  // then io
    uint8_t cap = 0;
    p->pci_read_config_byte(bdf, 0x51, cap);
    EXPECT_EQ(cap, 0xE0);  // pcie
    // One configuration read lies between the two clock readings, and now_ns itself costs no time,
    // so the difference is exactly one access.
    uint64_t t0 = p->now_ns();
    p->pci_read_config_word(bdf, 0, v);
    EXPECT_EQ(p->now_ns() - t0, 1000u);  // access_ns
}

TEST(MachineFileDefaults, ExistingImageIsKeptAsItIs) {
    std::vector<uint8_t> img(256);
    // Every byte holds its own offset, so a byte that was moved, cleared or filled with FFh would
    // be noticed. The length matches eeprom_size, without which the load would be refused.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i);
    AdapterSpec a;
    a.eeprom_size = 256;
    SimRig rig({a}, {}, {img});
    EXPECT_EQ(testsupport::read_file(rig.image()), img);
}

}  // namespace
}  // namespace simtest
