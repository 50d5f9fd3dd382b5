// End to end: every command on a simulated board, with the console output in
// plain and verbose mode, the exit status, the files written and the EEPROM
// image the run leaves.
#include <algorithm>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

// Builds the closing block that a successful run prints, for the default board with device 7a20.
// The default `sdid` is the subsystem value the master image loads. Tests compare whole outputs
// with it, so a change in spacing or line ends here affects many of them.
std::string identity(const std::string& mac, uint16_t sdid = 0x0001) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "Vendor   = 0x1f5a, Device   = 0x7a20, MAC Addr= %s\n"
                  "SubVendor= 0x1f5a, SubDevice= 0x%04x\nTALVOVPD finished successfully\n\n",
                  mac.c_str(), sdid);
    return buf;
}

class Commands : public E2E {};

TEST_F(Commands, ShowMacAddressPlainAndVerbose) {
    auto image = master_image();
    set_eeprom(image);
    auto r = run({"-a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "MAC Addr= 02:5f:3c:00:00:00\nTALVOVPD finished successfully\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(eeprom(), image);

    r = run({"-a", "-v"});
    // Verbose mode only puts lines in front of the plain output. The 8 is the number of progress
    // dots, one for each 128 bytes of the 1024.
    EXPECT_EQ(r.out, verbose_head(1024, 8) +
                         "MAC Addr= 02:5f:3c:00:00:00\nTALVOVPD finished successfully\n\n");
    EXPECT_EQ(eeprom(), image);
}

TEST_F(Commands, SizesShowTheirDots) {
    for (int size : {256, 512, 2048}) {
        spec.eeprom_size = size;
        // The image file of the previous size has to go, or the board would start with content of
        // the wrong length. The expected dots are 2, 4 and 16 for the three sizes.
        std::filesystem::remove(image_path());
        auto r = run({"-a", "-v"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(detect_lines(size, size / 128)), std::string::npos) << r.out;
    }
}

TEST_F(Commands, ReadThenProgramTheSameFile) {
    auto image = master_image();
    set_eeprom(image);
    auto r = run({"-R", "backup.raw", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, verbose_head(1024, 8) + status_line("Reading EEPROM: ...") +
                         "  - 1024 Bytes successful read from EEPROM\n" +
                         status_line("Open RAW file backup.raw  : ...") +
                         "  - 1024 Bytes written to file backup.raw\n" +
                         identity("02:5f:3c:00:00:00"));
    EXPECT_EQ(read_file(dir / "backup.raw"), image);

    // Programming the backup onto the board it came from must leave the same bytes. Unlike -R,
    // this run restarts the configuration loader, so its output has one more status line before
    // the identity.
    r = run({"-P", "backup.raw", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, verbose_head(1024, 8) + status_line("Open RAW file backup.raw  : ...") +
                         "  - 1024 Bytes read from file backup.raw\n" +
                         status_line("Programming EEPROM: ...") +
                         "  - 1024 Bytes successful written to EEPROM\n" +
                         status_line("Start config loader: ...") + identity("02:5f:3c:00:00:00"));
    EXPECT_EQ(eeprom(), image);
}

TEST_F(Commands, ProgramMasterWithNewMacAddress) {
    write_file(dir / "master.raw", master_image());
    // The second argument asks for a trace of the hardware accesses, which the write-window check
    // at the end of this test reads.
    auto r = run({"-P", "master.raw", "-M", "025f3c112233", "-v"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, verbose_head(1024, 8) + status_line("Open RAW file master.raw  : ...") +
                         "  - 1024 Bytes read from file master.raw\n" +
                         status_line("Patch MAC address: ") + status_line("VPD Data: ...") +
                         status_line("Programming EEPROM: ...") +
                         "  - 1024 Bytes successful written to EEPROM\n" +
                         status_line("Start config loader: ...") + identity("02:5f:3c:11:22:33"));
    EXPECT_EQ(read_file(dir / "master.raw"), master_image());  // the file stays as it was

    auto e = eeprom();
    // Walks the 8-byte slots from offset 256 and returns bytes 4..7 of the first one with marker
    // 55h and the wanted register, stored low byte first: 0F28h is matched as 28 0F. With no match
    // the result is empty, so the comparison fails instead of reading a wrong slot.
    auto record_value = [&](uint16_t reg) {
        for (size_t at = 256; at + 8 <= e.size(); at += 8)
            if (e[at] == 0x55 && e[at + 2] == (reg & 0xFF) && e[at + 3] == (reg >> 8))
                return std::vector<uint8_t>(e.begin() + at + 4, e.begin() + at + 8);
        return std::vector<uint8_t>();
    };
    // An address spans two registers: four bytes in the first, the last two in the second with two
    // zero bytes behind. Sets 2 and 3 count up from 2233 to 2234 and 2235, and the records at
    // 0F28h and 0FA8h are second copies of sets 1 and 2.
    EXPECT_EQ(record_value(0x0100), (std::vector<uint8_t>{0x02, 0x5F, 0x3C, 0x11}));
    EXPECT_EQ(record_value(0x0104), (std::vector<uint8_t>{0x22, 0x33, 0, 0}));
    EXPECT_EQ(record_value(0x010C), (std::vector<uint8_t>{0x22, 0x34, 0, 0}));
    EXPECT_EQ(record_value(0x0114), (std::vector<uint8_t>{0x22, 0x35, 0, 0}));
    EXPECT_EQ(record_value(0x0F28), (std::vector<uint8_t>{0x22, 0x33, 0, 0}));
    EXPECT_EQ(record_value(0x0FA8), (std::vector<uint8_t>{0x22, 0x34, 0, 0}));
    std::string text(e.begin(), e.begin() + 128);
    size_t sn = text.find("SN\x0d");
    ASSERT_NE(sn, std::string::npos);
    // The value starts at sn + 3, behind two letters and the length byte. Of its 13 characters the
    // last six, from index 7, carry the lower half of the new address, and 3 + 7 gives the 10.
    EXPECT_EQ(text.substr(sn + 10, 6), "112233");
    size_t rv = text.find("RV");
    ASSERT_NE(rv, std::string::npos);
    // rv + 3 is the first value byte of RV, the checksum. The sum up to and including it must be
    // zero, which holds only if the checksum was renewed after the serial number changed.
    EXPECT_EQ(byte_sum(e, rv + 4), 0);

    // Every EEPROM write and every protected write lay inside a write window.
    int window = 0;
    // Without this flag a trace with no EEPROM writes at all would pass the loop unnoticed.
    bool written = false;
    for (const auto& line : trace_lines()) {
        EXPECT_EQ(line.rfind("violation", 0), std::string::npos) << line;
        // Writing 02 to register 0158h opens the window and 01 closes it. Since `window` starts at
        // 0, a write before the first opening fails as well.
        if (line == "reg.w8 0158 02") window = 2;
        if (line == "reg.w8 0158 01") window = 1;
        if (line.rfind("eeprom.w ", 0) == 0) {
            EXPECT_EQ(window, 2) << line;
            written = true;
        }
    }
    EXPECT_TRUE(written);
}

// The BARs go back with decoding off (a BAR is written in 16-bit halves), and
// the saved command, decoding on, comes last.
TEST_F(Commands, LoaderRestartWritesTheConfigurationBackInOrder) {
    set_eeprom(master_image());
    write_file(dir / "master.raw", master_image());
    auto r = run({"-P", "master.raw"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> order, commands;
    bool after_loader = false;
    for (const auto& line : trace_lines()) {
        // Only configuration writes between the two loader lines count. Those made earlier in the
        // run, while the device is being opened, would otherwise spoil the expected order.
        if (line == "loader 8200") after_loader = true;
        if (line == "loader 8100") break;
        if (!after_loader || line.rfind("cfg.w", 0) != 0) continue;
        // The first 18 characters hold the access, the device and the register, as in "cfg.w16
        // 01:00.0 4c". The value starts at index 19 and is kept only for the command register at
        // 04.
        order.push_back(line.substr(0, 18));
        if (order.back() == "cfg.w16 01:00.0 04") commands.push_back(line.substr(19));
    }
    // Registers 10 to 1a are three 32-bit BAR slots written as six halves. The command register
    // stands on both sides of them, so exactly two command values are collected.
    const std::vector<std::string> expected = {
        "cfg.w16 01:00.0 4c", "cfg.w16 01:00.0 04", "cfg.w16 01:00.0 10",
        "cfg.w16 01:00.0 12", "cfg.w16 01:00.0 14", "cfg.w16 01:00.0 16",
        "cfg.w16 01:00.0 18", "cfg.w16 01:00.0 1a", "cfg.w16 01:00.0 04",
    };
    EXPECT_EQ(order, expected);
    ASSERT_EQ(commands.size(), 2u);
    // Bits 0 and 1 of the PCI command register enable I/O and memory decoding. Were they set
    // during the BAR writes, the device could answer at a half-written address. The two values may
    // differ in nothing else: a saved 0007 must be preceded by 0004.
    const unsigned off = std::stoul(commands[0], nullptr, 16);
    const unsigned on = std::stoul(commands[1], nullptr, 16);
    EXPECT_EQ(off & 0x3u, 0u) << "no decoding while the BARs are written";
    EXPECT_EQ(on & 0x2u, 0x2u) << "memory decoding back at the end";
    EXPECT_EQ(off, on & ~0x3u);
}

TEST_F(Commands, VerifyWholeAndWithoutBoardFields) {
    write_file(dir / "master.raw", master_image());
    // After this the board differs from the master in its address records, serial number and
    // checksum. That is why -c accepts the same file that -V rejects below.
    ASSERT_EQ(run({"-P", "master.raw", "-M", "025f3c112233"}).status, 0);
    auto before = eeprom();
    auto r = run({"-c", "master.raw", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(status_line("Verify EEPROM content against master.raw  : ...") +
                         "  - 1024 Bytes successful verified\n"),
              std::string::npos)
        << r.out;
    r = run({"-V", "master.raw", "-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(status_line("Verify EEPROM content against master.raw  : ..", "failed")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "ERROR 017: EEPROM Data Verify Error.\n\n");
    EXPECT_EQ(eeprom(), before);

    // A difference outside the board-specific fields fails -c too.
    auto other = master_image();
    // Flipping a bit guarantees a difference whatever the byte was. Offset 524 is byte 4 of the
    // slot at 520, so marker and register stay intact and only the value changes.
    other[524] ^= 0x01;  // value of the first record of the "P&G " area
    write_file(dir / "other.raw", other);
    EXPECT_EQ(run({"-c", "other.raw"}).status, 1);
    // A long file name pushes the status word right.
    write_file(dir / "a-long-master-name.raw", master_image());
    r = run({"-c", "a-long-master-name.raw", "-v"});
    EXPECT_NE(r.out.find("Verify EEPROM content against a-long-master-name.raw: ...       [ok]\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Commands, EraseFillsAndClearsTheMacAddress) {
    // The empty string stands for -e without a value, which must fill with zeros. No empty
    // argument is passed to the tool.
    for (const char* value : {"", "ff"}) {
        set_eeprom(master_image());
        std::vector<std::string> args = {"-e"};
        if (*value) args.push_back(value);
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Both fillings must end with a zero address, so after FFh the tool may not show
        // ff:ff:ff:ff:ff:ff.
        EXPECT_EQ(r.out, identity("00:00:00:00:00:00")) << value;
        EXPECT_EQ(eeprom(), std::vector<uint8_t>(1024, *value ? 0xFF : 0x00));
    }
}

TEST_F(Commands, MacAddressAloneRewritesTheBoardsOwnImage) {
    auto image = master_image();
    image[900] = 0xA5;  // board-specific content outside the records survives
    set_eeprom(image);
    auto r = run({"-M", "025f3c0000ff"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, identity("02:5f:3c:00:00:ff"));
    auto e = eeprom();
    EXPECT_EQ(e[900], 0xA5);
    // The byte at 900 would also survive if nothing were written, so this makes sure that the
    // address change reached the EEPROM.
    EXPECT_NE(e, image);
}

TEST_F(Commands, ShortFileIsProgrammedWithZerosBehindIt) {
    spec.eeprom_size = 512;
    std::vector<uint8_t> file(300);
    // A step of 7 gives 256 different values before the pattern repeats, so shifted or swapped
    // data would show up in the comparison.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + 1);
    write_file(dir / "short.raw", file);
    auto r = run({"-P", "short.raw", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  - 300 Bytes read from file short.raw\n"), std::string::npos);
    // The write covers the whole EEPROM and not just the file: 300 bytes of data and 212 zeros.
    EXPECT_NE(r.out.find("  - 512 Bytes successful written to EEPROM\n"), std::string::npos);
    auto expected = file;
    expected.resize(512, 0);
    EXPECT_EQ(eeprom(), expected);
}

TEST_F(Commands, RegistersThroughTheIoWindow) {
    set_eeprom(master_image());
    write_file(dir / "master.raw", master_image());
    for (const std::vector<std::string>& io :
         {std::vector<std::string>{"-m"}, {"-m", "-i", "3e7"}}) {
        std::vector<std::string> args = {"-P", "master.raw", "-M", "025f3c445566"};
        args.insert(args.end(), io.begin(), io.end());
        auto r = run(args, true);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, identity("02:5f:3c:44:55:66"));
        // The results would look the same through memory-mapped registers, so the trace must
        // contain at least one port access to prove that -m took effect.
        bool ports = false;
        for (const auto& line : trace_lines()) {
            EXPECT_EQ(line.rfind("violation", 0), std::string::npos) << line;
            if (line.rfind("port.", 0) == 0) ports = true;
        }
        EXPECT_TRUE(ports);
        if (io.size() > 1) {
            // The adapter's I/O window was moved to 300h.
            EXPECT_NE(read_text(trace_path()).find("port.w8 0300 "), std::string::npos);
        }
    }
}

TEST_F(Commands, ExportMacAddressesAndSubsystemIds) {
    set_eeprom(master_image());
    // The old file is longer than the export, which takes 54 bytes: three lines of 14 and two of
    // 6. A file overwritten without being shortened would keep a tail of "x".
    write_file(dir / "macaddr.txt", std::vector<uint8_t>(100, 'x'));
    auto r = run({"-G", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(status_line("Read OEM Configuration: ...")), std::string::npos);
    EXPECT_EQ(read_text(dir / "macaddr.txt"),
              "025f3c000000\r\n025f3c000001\r\n025f3c000002\r\n1f5a\r\n0001\r\n");
}

// A line that the library or a backend writes on standard error while a
// status line is open ends that line first: on a terminal, where both
// streams meet, it stands on a line of its own. The library's line for an
// adapter that never leaves reset comes while "Open device: ..." waits for
// its status word.
TEST_F(Commands, LineOnStandardErrorNeverLandsInsideAStatusLine) {
    spec.reset_stuck = true;
    auto machine = write_machine(dir.path(), host, {spec});
    RunOptions options;
    options.cwd = dir.path();
    options.env["TALVOVPD_SIM"] = machine.string();
    // The shell joins both streams into one, so the captured text shows the order in which they
    // were written. The tool path arrives as $0, which avoids quoting it, and exec makes the exit
    // status the tool's own.
    auto r = run_program("/bin/sh", {"-c", "exec \"$0\" -a -v 2>&1", tool_path()}, options);
    EXPECT_EQ(r.status, 1);
    // The open status line ends without a status word, neither "ok" nor "failed", and the
    // library's message begins on the next line. Comparing the whole text also rules out a second
    // error line behind it.
    EXPECT_EQ(r.out, banner() + status_line("Scan for devices: ...") +
                         "Open device: ...\nmtlib: adapter 01:00.0 did not leave reset\n");
}

}  // namespace
