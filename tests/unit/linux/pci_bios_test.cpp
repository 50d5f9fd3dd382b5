// The PCI BIOS stand-in on a fake sysfs tree: presence, find-device order and
// configuration access, with the refusals that protect devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/linux/host_access.h"
#include "platform/linux/linux_host.h"
#include "platform/linux/resource_table.h"
#include "tests/support/fake_sysfs.h"

namespace linuxtest {
namespace {
namespace fs = std::filesystem;

// Packs an address as the PCI BIOS passes it: bus in the high byte, device in bits 7 to 3,
// function in bits 2 to 0. So bdf(1, 2, 0) is 0x0110 and bdf(0x10, 0, 0) is 0x1000. Nothing is
// range-checked; a device above 31 would spill into the bus bits.
uint16_t bdf(int bus, int device, int function) {
    return static_cast<uint16_t>(bus << 8 | device << 3 | function);
}

TEST(PciBiosPresence, SignatureInEdxOnAUsableTree) {
    FakeSysfs sysfs;
    sysfs.add({});
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    uint32_t edx = 0;
    EXPECT_TRUE(host->pci_bios_present(edx).ok());
    // The signature is read from the low byte up, 'P' (0x50) then 'C' (0x43), so the low half of
    // edx must be 0x4350. The upper half is not checked here.
    EXPECT_EQ(edx & 0xFF, 'P');
    EXPECT_EQ(edx >> 8 & 0xFF, 'C');
    EXPECT_TRUE(lines.empty());
}

// One way for the presence check to fail: how to prepare the tree, which user and capabilities the
// host believes it has, and a piece of the one line that must come out.
struct Broken {
    const char* what;
    // A plain function pointer, so the lambdas in the list below must not capture anything.
    void (*spoil)(FakeSysfs&);
    unsigned euid;
    const char* expected;
    // Last and defaulted to all bits set, so a case that leaves it out lacks no capability and can
    // fail only for the cause it is named after.
    uint64_t capabilities = ~uint64_t{0};
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Broken. Without it a failing case would be printed as raw bytes.
void PrintTo(const Broken& b, std::ostream* os) {
    *os << b.what;
}

class PciBiosBrokenHost : public testing::TestWithParam<Broken> {};

TEST_P(PciBiosBrokenHost, PresenceFailsWithOneLineThatSaysWhy) {
    FakeSysfs sysfs;
    // The tree has no functions yet, so a case that needs one adds it itself before doing the
    // damage; NoFunctions relies on this by doing nothing.
    GetParam().spoil(sysfs);
    std::vector<std::string> lines;
    auto host = make_host(
        sysfs, lines, HostSetup{.euid = GetParam().euid, .capabilities = GetParam().capabilities});
    // A recognisable value rather than zero, so that a failing call which cleared the register
    // would be noticed.
    uint32_t edx = 0x12345678;
    auto status = host->pci_bios_present(edx);
    EXPECT_TRUE(status.carry);
    EXPECT_NE(status.ah, 0);
    EXPECT_EQ(edx, 0x12345678u);
    // An ASSERT, because the next line indexes lines[0] and must not run on an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(GetParam().expected), std::string::npos) << lines[0];
    // Nothing else works either, and the reason is not repeated.
    uint16_t found = 0;
    // Arguments are device, then vendor. Several cases do contain a function with these IDs, so
    // the search fails there because presence failed and not for want of a match.
    EXPECT_FALSE(host->pci_find_device(0x7A20, 0x1F5A, 0, found).ok());
    EXPECT_EQ(lines.size(), 1u);
}

// The lambda at the end turns `what` into the test name, and googletest accepts only letters,
// digits and underscores there, with no duplicates. Keep new names in that form.
INSTANTIATE_TEST_SUITE_P(
    Causes, PciBiosBrokenHost,
    testing::Values(Broken{"NoTree", [](FakeSysfs& s) { fs::remove_all(s.root() + "/bus"); }, 0,
                           "no PCI device tree at"},
                    Broken{"NotRoot", [](FakeSysfs& s) { s.add({}); }, 1000, "not running as root"},
                    Broken{"RootWithoutCapSysAdmin", [](FakeSysfs& s) { s.add({}); }, 0,
                           "running as root without the CAP_SYS_ADMIN capability",
                           ~linux_host::kCapSysAdmin},
                    Broken{"Lockdown",
                           [](FakeSysfs& s) {
                               // Root with every capability and one valid function: the lockdown
                               // file is the only thing left to object to. The bracketed word in
                               // it is the mode in force, here integrity.
                               s.add({});
                               fs::create_directories(s.root() + "/kernel/security");
                               // The stream is a temporary, so the file is flushed and closed at
                               // the end of this statement, before the host is made.
                               std::ofstream(s.root() + "/kernel/security/lockdown")
                                   << "none [integrity] confidentiality\n";
                           },
                           0, "lockdown mode (integrity)"},
                    Broken{"NoFunctions", [](FakeSysfs&) {}, 0, "no PCI functions of domain 0000"},
                    Broken{"OnlyOtherDomains", [](FakeSysfs& s) { s.add({.domain = 1}); }, 0,
                           "no PCI functions of domain 0000"},
                    Broken{"UnparsableEntry",
                           [](FakeSysfs& s) {
                               // A good function sits beside the entry whose name is no PCI
                               // address. One bad name therefore fails the whole check instead of
                               // being skipped.
                               s.add({});
                               fs::create_directory(s.root() + "/bus/pci/devices/stray");
                           },
                           0, "cannot list the PCI devices"},
                    Broken{"ConfigUnreadable", [](FakeSysfs& s) { s.add({.config_size = 0}); }, 0,
                           "cannot read PCI configuration space"}),
    [](const auto& info) { return std::string(info.param.what); });

// At namespace scope because the writer is a bare function with no context argument, so it has
// nowhere else to put its lines. Each run must clear it first.
std::vector<std::string> g_written;  // lines the tool's writer received
void collect_line(const char* line) {
    g_written.push_back(line);
}

// The backend the tool makes (no sink of its own) writes its lines through
// the tool's writer once one is set, so the tool can end a status line
// first; without one they go to standard error.
TEST(PciBiosPresence, LinesGoThroughTheToolsWriterOnceOneIsSet) {
    FakeSysfs sysfs;
    sysfs.add({});
    linux_host::Options options;
    options.sysfs_root = sysfs.root();
    // The tree itself is usable; the ordinary user ID is what makes the presence check fail and so
    // produces a line to route.
    options.effective_uid = 1000;
    for (bool writer : {true, false}) {
        SCOPED_TRACE(writer ? "writer" : "standard error");
        g_written.clear();
        auto host = linux_host::make(options);
        if (writer) host->set_line_writer(collect_line);
        // Each capture must be ended by GetCapturedStderr before the loop comes round, as
        // googletest allows only one standard error capture at a time.
        testing::internal::CaptureStderr();
        uint32_t edx = 0;
        EXPECT_FALSE(host->pci_bios_present(edx).ok());
        std::string err = testing::internal::GetCapturedStderr();
        const std::string line = "talvovpd: not running as root";
        if (writer) {
            ASSERT_EQ(g_written.size(), 1u);
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(g_written[0].rfind(line, 0), 0u) << g_written[0];
            EXPECT_EQ(err, "");
        } else {
            EXPECT_TRUE(g_written.empty());
            EXPECT_EQ(err.rfind(line, 0), 0u) << err;
            EXPECT_EQ(err.back(), '\n');
        }
    }
}

TEST(PciBiosPresence, LockdownAdviceIsOneThatWorks) {
    FakeSysfs sysfs;
    sysfs.add({});
    fs::create_directories(sysfs.root() + "/kernel/security");
    std::ofstream(sysfs.root() + "/kernel/security/lockdown")
        << "none integrity [confidentiality]\n";
    std::vector<std::string> lines;
    uint32_t edx = 0;
    EXPECT_FALSE(make_host(sysfs, lines)->pci_bios_present(edx).ok());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(said(lines, {"(confidentiality)", "Secure Boot off", "TALVOVPD_SIM"})) << lines[0];
    EXPECT_EQ(lines[0].find("lockdown=none"), std::string::npos) << "no such boot option";
}

TEST(HostAccess, RefusedResourceFileNamesAnUnmountedSecurityfs) {
    FakeSysfs sysfs;
    auto security = sysfs.root() + "/kernel/security";
    // The steps of this test build on one tree: first no directory, then an empty one, then one
    // holding the lockdown file.
    EXPECT_EQ(linux_host::permission_hint(sysfs.root(), EPERM), "") << "no securityfs at all";
    // A directory without a lockdown file is what a mount point looks like before securityfs is
    // mounted on it.
    fs::create_directories(security);
    EXPECT_NE(linux_host::permission_hint(sysfs.root(), EPERM)
                  .find("securityfs is not mounted at " + security),
              std::string::npos);
    // Same tree, other error code: the hint belongs to EPERM and must not be given for a file that
    // is simply missing.
    EXPECT_EQ(linux_host::permission_hint(sysfs.root(), ENOENT), "");
    std::ofstream(security + "/lockdown") << "[none] integrity confidentiality\n";
    EXPECT_EQ(linux_host::permission_hint(sysfs.root(), EPERM), "") << "mounted";
}

TEST(PciBiosPresence, LockdownModeNoneIsNoObstacle) {
    FakeSysfs sysfs;
    sysfs.add({});
    fs::create_directories(sysfs.root() + "/kernel/security");
    // The words integrity and confidentiality stand in the file in this mode too, so the mode has
    // to be taken from the brackets and not from a search for the words.
    std::ofstream(sysfs.root() + "/kernel/security/lockdown")
        << "[none] integrity confidentiality\n";
    std::vector<std::string> lines;
    uint32_t edx = 0;
    EXPECT_TRUE(make_host(sysfs, lines)->pci_bios_present(edx).ok());
}

TEST(PciBiosPresence, PartlyReadableConfigSpaceIsReportedAndBoundsAccess) {
    FakeSysfs sysfs;
    // Both short functions expose only 64 bytes, but just this one shares the default IDs. The one
    // on bus 3 differs in its device ID and must not cause a second line.
    FakeFunction partial{.bus = 2, .config_size = 64};
    sysfs.add({});
    sysfs.add(partial);
    sysfs.add({.bus = 3, .device_id = 0x7A99, .config_size = 64});
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    uint32_t edx = 0;
    ASSERT_TRUE(host->pci_bios_present(edx).ok());
    // A function is probed past its header once a search matches it; the one
    // with other IDs is never looked at beyond its header.
    uint16_t word = 0;
    // Index 0 is the full-sized function on bus 1, so index 1 is the short one on bus 2.
    ASSERT_TRUE(host->pci_find_device(0x7A20, 0x1F5A, 1, word).ok());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(said(lines, {"only the first 64 of 256 bytes", "0000:02:00.0"})) << lines[0];
    uint8_t value = 0;
    // Offset 0x3F is the last of the 64 readable bytes and 0x40 the first beyond them, so the pair
    // pins the limit exactly.
    EXPECT_TRUE(host->pci_read_config_byte(bdf(2, 0, 0), 0x3F, value).ok());
    EXPECT_EQ(value, pattern(0x3F));
    EXPECT_FALSE(host->pci_read_config_byte(bdf(2, 0, 0), 0x40, value).ok());
}

TEST(PciBiosFind, IndexRunsInBusDeviceFunctionOrderAcrossDirectoryOrder) {
    FakeSysfs sysfs;
    // Added out of order on purpose, with differences in bus, device and function, so that
    // creation order cannot pass for address order.
    for (auto [bus, dev, fn] : {std::tuple{2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0x10, 0, 0}, {1, 0, 0}})
        sysfs.add({.bus = bus, .device = dev, .function = fn});
    // This one lies between 01:01.0 and 02:00.0 in address order. If functions with other IDs were
    // counted, the index of every later match would shift.
    sysfs.add({.bus = 1, .device = 2, .device_id = 0x7A21});
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    uint32_t edx = 0;
    ASSERT_TRUE(host->pci_bios_present(edx).ok());

    std::vector<uint16_t> found;
    uint16_t word = 0;
    // The search is repeated with a rising index until it fails, the way a PCI BIOS caller
    // enumerates adapters.
    for (uint16_t i = 0; host->pci_find_device(0x7A20, 0x1F5A, i, word).ok(); ++i)
        found.push_back(word);
    EXPECT_EQ(found, (std::vector<uint16_t>{bdf(1, 0, 0), bdf(1, 0, 1), bdf(1, 1, 0), bdf(2, 0, 0),
                                            bdf(0x10, 0, 0)}));
    // Five matches use indexes 0 to 4, so 5 is the first to fail, with the BIOS code for device
    // not found.
    auto status = host->pci_find_device(0x7A20, 0x1F5A, 5, word);
    EXPECT_TRUE(status.carry);
    EXPECT_EQ(status.ah, 0x86);

    // The index counts matches of the requested pair alone: this function is number 0 although
    // three others precede it on the bus.
    ASSERT_TRUE(host->pci_find_device(0x7A21, 0x1F5A, 0, word).ok());
    EXPECT_EQ(word, bdf(1, 2, 0));
    EXPECT_FALSE(host->pci_find_device(0x7A20, 0x1F70, 0, word).ok());
    // Vendor FFFF is what an empty slot reads as, so it gets the bad vendor code 0x83 rather than
    // a plain not found.
    EXPECT_EQ(host->pci_find_device(0x7A20, 0xFFFF, 0, word).ah, 0x83);
}

TEST(PciBiosFind, AMatchInAnotherDomainIsNamedOnceAndNotFound) {
    FakeSysfs sysfs;
    sysfs.add({.bus = 3});
    // The 16-bit address word is used up by 8 bits of bus, 5 of device and 3 of function. It
    // cannot carry a domain, so this match cannot be returned, only mentioned.
    sysfs.add({.domain = 1, .bus = 1, .device_id = 0x7A30});
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    uint16_t word = 0;
    EXPECT_FALSE(host->pci_find_device(0x7A30, 0x1F5A, 0, word).ok());
    // The same search again, to show that the line is not repeated.
    EXPECT_FALSE(host->pci_find_device(0x7A30, 0x1F5A, 0, word).ok());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(said(lines, {"0001:01:00.0", "domain 0001"})) << lines[0];
    // The domain-0 function with the other IDs stays silent.
    EXPECT_TRUE(host->pci_find_device(0x7A20, 0x1F5A, 0, word).ok());
    EXPECT_EQ(lines.size(), 1u);
}

class PciBiosConfig : public OneFunctionHost {
protected:
    const uint16_t word_of_adapter = bdf(1, 0, 0);
};

TEST_F(PciBiosConfig, ReadsComeFromTheFunctionsConfigSpace) {
    uint8_t byte = 0;
    uint16_t word = 0;
    ASSERT_TRUE(host->pci_read_config_word(word_of_adapter, 0, word).ok());
    EXPECT_EQ(word, 0x1F5A);
    ASSERT_TRUE(host->pci_read_config_word(word_of_adapter, 2, word).ok());
    EXPECT_EQ(word, 0x7A20);
    ASSERT_TRUE(host->pci_read_config_word(word_of_adapter, 0x10, word).ok());
    EXPECT_EQ(word, 0x0004);  // 64-bit memory BAR
    // With the low half above this makes FE000004: base FE000000 plus the 64-bit type flag in bit
    // 2.
    ASSERT_TRUE(host->pci_read_config_word(word_of_adapter, 0x12, word).ok());
    EXPECT_EQ(word, 0xFE00);
    ASSERT_TRUE(host->pci_read_config_byte(word_of_adapter, 0xFF, byte).ok());
    EXPECT_EQ(byte, pattern(0xFF));
}

TEST_F(PciBiosConfig, BadAddressesFailAsTheBiosDoesAndLeaveTheValue) {
    struct Case {
        uint16_t bus_devfn, offset;
        bool word;
        uint8_t ah;
    } cases[] = {
        {word_of_adapter, 0x41, true, 0x87},    // odd word offset
        {word_of_adapter, 0xFF, true, 0x87},    // word reaching past 255
        {word_of_adapter, 0x100, false, 0x87},  // past the header space
        {bdf(1, 0, 1), 0x00, true, 0x86},       // no such function
        {bdf(0, 0, 0), 0x00, false, 0x86},
    };
    for (const auto& c : cases) {
        // Both values are preset so that a refused read which still stored something, even zero,
        // would show.
        uint16_t word = 0xBEEF;
        uint8_t byte = 0xEE;
        auto status = c.word ? host->pci_read_config_word(c.bus_devfn, c.offset, word)
                             : host->pci_read_config_byte(c.bus_devfn, c.offset, byte);
        EXPECT_TRUE(status.carry) << c.offset;
        EXPECT_EQ(status.ah, c.ah) << c.offset;
        EXPECT_EQ(word, 0xBEEF);
        EXPECT_EQ(byte, 0xEE);
        // Writes must go through the same address checks and give the same codes as reads.
        auto written = c.word ? host->pci_write_config_word(c.bus_devfn, c.offset, 0)
                              : host->pci_write_config_byte(c.bus_devfn, c.offset, 0);
        EXPECT_EQ(written.ah, c.ah) << c.offset;
    }
}

TEST_F(PciBiosConfig, WritesReachTheConfigFile) {
    ASSERT_TRUE(host->pci_write_config_byte(word_of_adapter, 0x44, 0xAB).ok());
    ASSERT_TRUE(host->pci_write_config_word(word_of_adapter, 0x4C, 0x1234).ok());
    auto config = sysfs.config(adapter);
    EXPECT_EQ(config[0x44], 0xAB);
    // Words are stored low byte first: 0x1234 at 4C puts 34 there and 12 at 4D. The neighbours at
    // 45 and 4E keep their pattern, which shows that no write was widened.
    EXPECT_EQ(config[0x4C], 0x34);
    EXPECT_EQ(config[0x4D], 0x12);
    EXPECT_EQ(config[0x45], pattern(0x45));
    EXPECT_EQ(config[0x4E], pattern(0x4E));
    uint16_t word = 0;
    ASSERT_TRUE(host->pci_read_config_word(word_of_adapter, 0x4C, word).ok());
    EXPECT_EQ(word, 0x1234);
}

TEST_F(PciBiosConfig, IoBarMayBeRestoredButNotMoved) {
    // A configuration reload clears the BARs; the tool writes them back, low
    // half first.
    auto cleared = sysfs.config(adapter);
    // BAR 2 lives at 0x10 + 2 * 4 = 0x18. Bit 0 marks an I/O BAR and stays set, while the address
    // bits become zero.
    cleared[0x18] = 0x01;
    cleared[0x19] = 0x00;
    // Written straight to the file, past the host, just as a reload in the adapter would happen
    // without its knowledge.
    testsupport::write_file(sysfs.dir(adapter) / "config", cleared);
    // E001 is port e000 plus the I/O flag, the window the kernel assigned, so the guard lets it
    // through.
    ASSERT_TRUE(host->pci_write_config_word(word_of_adapter, 0x18, 0xE001).ok());
    ASSERT_TRUE(host->pci_write_config_word(word_of_adapter, 0x1A, 0x0000).ok());
    EXPECT_EQ(sysfs.config(adapter)[0x19], 0xE0);
    EXPECT_TRUE(lines.empty());

    auto before = sysfs.config(adapter);
    // 0301 asks for port 0300, which is not the assigned window. The write fails with 0x88 and the
    // file stays as it was.
    auto status = host->pci_write_config_word(word_of_adapter, 0x18, 0x0301);
    EXPECT_TRUE(status.carry);
    EXPECT_EQ(status.ah, 0x88);
    EXPECT_EQ(sysfs.config(adapter), before);
    EXPECT_TRUE(said(lines, {"0000:01:00.0", "0300", "-i e000"}));
    // Memory BARs are not guarded: the tool restores them unchanged.
    EXPECT_TRUE(host->pci_write_config_word(word_of_adapter, 0x12, 0xFE00).ok());
}

// The command register turns on only the decoding of regions the kernel
// assigned, and comes back as it was at the release.
TEST(PciBiosCommand, DecodingOnlyForAssignedRegionsAndPutBackAtRelease) {
    struct Case {
        const char* what;
        std::vector<FakeBar> bars;
        // Low byte of the command register: bit 0 is I/O decoding, bit 1 memory decoding, bit 2
        // bus mastering. With the I/O BAR unset, 07 loses bit 0 and is stored as 06; with the
        // memory BAR disabled, 03 loses bit 1 and becomes 01.
        uint8_t written, stored;
    } cases[] = {
        {"both assigned", {{0, 0xFE000000, 0x4000, false}, {2, 0xE000, 0x100, true}}, 0x07, 0x07},
        {"a stale I/O BAR the kernel left unset",
         {{0, 0xFE000000, 0x4000, false}, {2, 0xE000, 0x100, true, true}},
         0x07,
         0x06},
        {"a disabled memory BAR",
         {{0, 0xFE000000, 0x4000, false, false, linux_host::kResourceDisabled},
          {2, 0xE000, 0x100, true}},
         0x03,
         0x01},
        {"bus master alone", {{0, 0xFE000000, 0x4000, false, true}}, 0x05, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSysfs sysfs;
        FakeFunction f{.bars = c.bars};
        sysfs.add(f);
        auto before = sysfs.config(f);
        std::vector<std::string> lines;
        auto host = make_host(sysfs, lines);
        uint32_t edx = 0;
        ASSERT_TRUE(host->pci_bios_present(edx).ok());
        std::string why;
        // Claimed before the first write, since the release at the end is what puts the command
        // register back.
        ASSERT_TRUE(host->claim_device(word_of(f), why)) << why;
        ASSERT_TRUE(host->pci_write_config_word(word_of(f), 0x04, c.written).ok());
        EXPECT_EQ(sysfs.config(f)[0x04], c.stored);
        // The same value as a byte write, so the filter cannot be bypassed by choosing the other
        // width.
        ASSERT_TRUE(host->pci_write_config_byte(word_of(f), 0x04, c.written).ok());
        EXPECT_EQ(sysfs.config(f)[0x04], c.stored);
        host->release_device(word_of(f));
        // The whole space is compared, so the release must restore the command register and leave
        // no other change behind.
        EXPECT_EQ(sysfs.config(f), before);
    }
}

TEST(PciBiosDriverBound, WritesAreRefusedAndNothingIsWritten) {
    FakeSysfs sysfs;
    FakeFunction bound{.driver = "talvonet"};
    sysfs.add(bound);
    auto before = sysfs.config(bound);
    std::vector<std::string> lines;
    auto host = make_host(sysfs, lines);
    uint16_t word = 0;
    ASSERT_TRUE(host->pci_find_device(0x7A20, 0x1F5A, 0, word).ok());
    // The result lands in the same variable that held the address, so the next line has to set the
    // address again.
    EXPECT_TRUE(host->pci_read_config_word(word, 0x04, word).ok());
    word = bdf(1, 0, 0);
    EXPECT_EQ(host->pci_write_config_word(word, 0x04, 0x0007).ah, 0x88);
    EXPECT_EQ(host->pci_write_config_byte(word, 0x44, 0x01).ah, 0x88);
    EXPECT_EQ(sysfs.config(bound), before);
    // Two refused writes to different registers share one explanation.
    ASSERT_EQ(lines.size(), 1u);
    // The unbind path must start at the configured sysfs root, which is not /sys here.
    EXPECT_TRUE(said(lines, {"0000:01:00.0", "talvonet",
                             "echo 0000:01:00.0 | sudo tee " + sysfs.root() +
                                 "/bus/pci/drivers/talvonet/unbind"}))
        << lines[0];
}

}  // namespace
}  // namespace linuxtest
