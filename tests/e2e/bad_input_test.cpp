// End to end: bad files and bad MAC texts end with their error line and
// status, and a failure known before programming leaves the EEPROM as it was.
#include <signal.h>
#include <sys/stat.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

class BadInput : public E2E {
protected:
    // Each test starts from the master image on the board, so a later comparison with
    // master_image() proves that a failed run programmed nothing.
    void SetUp() override { set_eeprom(master_image()); }
};

TEST_F(BadInput, RawFileErrors) {
    // The two files straddle the limit of the 1024-byte EEPROM: 1025 bytes is one too many, 1024
    // just fits. Their 0x11 filling differs from the master image, so an unwanted write would
    // show.
    write_file(dir / "long.raw", std::vector<uint8_t>(1025, 0x11));
    write_file(dir / "exact.raw", std::vector<uint8_t>(1024, 0x11));
    std::filesystem::create_directory(dir / "folder.raw");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-P", "missing.raw"}, "ERROR 050: Cannot open file\n\n"},
        {{"-V", "missing.raw"}, "ERROR 050: Cannot open file\n\n"},
        {{"-P", "long.raw"}, "ERROR 034: RAW file too long\n\n"},
        {{"-c", "long.raw"}, "ERROR 034: RAW file too long\n\n"},
        {{"-P", "folder.raw"}, "ERROR 050: Cannot open file\n\n"},  // opens, but cannot be read
        {{"-R", "no-such-folder/out.raw"}, "ERROR 050: Cannot open file\n\n"},
    };
    // The EEPROM is not reset between cases. It is therefore compared after each run, which ties a
    // stray write to the command that made it.
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
        EXPECT_EQ(eeprom(), master_image()) << c.args[1];
    }
    // Without -v the failing runs above print nothing on standard output; with it, the status line
    // there has to end in "failed".
    auto r = run({"-P", "long.raw", "-v"});
    EXPECT_NE(r.out.find(status_line("Open RAW file long.raw    : ...", "failed")),
              std::string::npos)
        << r.out;
    // A file of exactly the EEPROM size is accepted; an empty one too.
    EXPECT_EQ(run({"-P", "exact.raw"}).status, 0);
    // The previous run left 1024 bytes of 0x11 on the board. Reading back all zeros therefore
    // proves that an empty file is really programmed as padding and not skipped.
    write_file(dir / "empty.raw", {});
    r = run({"-P", "empty.raw", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  - 0 Bytes read from file empty.raw\n"), std::string::npos);
    EXPECT_EQ(eeprom(), std::vector<uint8_t>(1024, 0));
}

TEST_F(BadInput, MacTextErrors) {
    write_file(dir / "master.raw", master_image());
    struct Case {
        std::string mac;
        int status;
        std::string err;
    };
    // Eleven and thirteen digits fail on length, while twelve characters with a "g" get past that
    // check and fail as hex. The last text is well formed, but this two-port board also needs the
    // next two addresses: fffffe + 1 is ffffff, and + 2 no longer fits the lower three bytes.
    const std::vector<Case> cases = {
        {"025f3c11223", 1, "ERROR 001: MAC address hast wrong format.\n\n"},
        {"025f3c1122334", 1, "ERROR 001: MAC address hast wrong format.\n\n"},
        {"025f3c11223g", 1, "ERROR 004: Illegal hex character or line too short\n\n"},
        {"025f3cfffffe", 1, "ERROR 063: MAC address increment failed. End of address range\n\n"},
    };
    for (const auto& c : cases) {
        auto r = run({"-P", "master.raw", "-M", c.mac});
        EXPECT_EQ(r.status, c.status) << c.mac;
        EXPECT_EQ(r.err, c.err) << c.mac;
        EXPECT_EQ(eeprom(), master_image()) << c.mac;
    }
    auto r = run({"-P", "master.raw", "-M", "025f3c11223g", "-v"});
    EXPECT_NE(r.out.find(status_line("Patch MAC address: ", "failed")), std::string::npos);
}

TEST_F(BadInput, MalformedVpdExitsWithItsCode) {
    auto bad_sn = master_image();
    std::string text(bad_sn.begin(), bad_sn.begin() + 128);
    // 0x0d is the length byte of the SN field, 13, directly behind the two keyword letters.
    // Including it in the search avoids a chance "SN" in other text, and sn + 2 is then the byte
    // to falsify. The value itself stays 13 bytes long.
    size_t sn = text.find("SN\x0d");
    ASSERT_NE(sn, std::string::npos);
    bad_sn[sn + 2] = 12;
    write_file(dir / "bad-sn.raw", bad_sn);
    auto bad_tag = master_image();
    bad_tag[0] = 0x91;
    write_file(dir / "bad-tag.raw", bad_tag);

    // VPD faults leave with their own number as exit status and a single newline after the text.
    // The other errors in this suite exit with 1 and print an empty line behind the message.
    auto r = run({"-P", "bad-sn.raw", "-M", "025f3c112233"});
    EXPECT_EQ(r.status, 68);
    EXPECT_EQ(r.err, "ERROR 068: SN has incorrect length in VPD\n");
    r = run({"-P", "bad-tag.raw", "-M", "025f3c112233"});
    EXPECT_EQ(r.status, 67);
    EXPECT_EQ(r.err, "ERROR 067: Unknown VPD code\n");
    // Both runs got as far as patching the file's data in memory, so an unchanged EEPROM shows
    // that the VPD is checked before programming starts.
    EXPECT_EQ(eeprom(), master_image());
    // -c refuses an image whose extract cannot be built.
    r = run({"-c", "bad-sn.raw"});
    // The wrong SN length that -M reports as 68 becomes an ordinary verify error here, with status
    // 1. The bad tag below still ends with 67, because that fault stops the keyword scan itself.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR 017: EEPROM Data Verify Error.\n\n");
    r = run({"-c", "bad-tag.raw"});
    EXPECT_EQ(r.status, 67);
    // -P without -M does not look at the VPD.
    EXPECT_EQ(run({"-P", "bad-tag.raw"}).status, 0);
    // The board must hold the malformed image byte for byte; the exit status alone would not show
    // that it was written.
    EXPECT_EQ(eeprom(), bad_tag);
}

TEST_F(BadInput, FailedWritesKeepEarlierFiles) {
    RunResult r;
    // A full disk: every write to /dev/full fails.
    if (std::filesystem::exists("/dev/full")) {
        // The link gives the device a plain file name inside the test folder, so -R takes it like
        // any other output file.
        std::filesystem::create_symlink("/dev/full", dir / "full.raw");
        r = run({"-R", "full.raw"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR 005: Writing EEPROM data to raw file\n\n");
    }
    // A link to a file elsewhere: the target gets the image, the link stays.
    std::filesystem::create_directory(dir / "store");
    // The old content is a single byte, so finding the whole master image in the target later
    // proves that it was replaced through the link. The relative link text resolves from the
    // folder that holds the link.
    write_file(dir / "store" / "backup.raw", {9});
    std::filesystem::create_symlink("store/backup.raw", dir / "link.raw");
    r = run({"-R", "link.raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.raw"));
    EXPECT_EQ(read_file(dir / "store" / "backup.raw"), master_image());
    // No temporary file is left behind anywhere.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

// Output that does not reach standard output fails the run, with a line on
// standard error; a reader that went away ends it quietly (SIGPIPE, or status
// 1 where that signal is ignored).
TEST_F(BadInput, LostStandardOutputFailsTheRun) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    const std::string lost = "ERROR 005: Can't write standard output\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The last case fails for a reason of its own before the lost output is noticed. Its own error
    // line must come first and the output error after it, with neither hiding the other.
    const std::vector<Case> cases = {
        {{"-a"}, lost},
        {{"-l"}, lost},
        {{"-R", "backup.raw", "-v"}, lost},
        {{"-P", "missing.raw", "-v"}, "ERROR 050: Cannot open file\n\n" + lost},
    };
    auto machine = write_machine(dir.path(), host, {spec});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The options are built anew for each case but carried through its three runs: a full
        // device, a reader that has gone, and the same with SIGPIPE ignored.
        RunOptions options;
        options.cwd = dir.path();
        options.env["TALVOVPD_SIM"] = machine.string();
        options.stdout_path = "/dev/full";
        auto r = run_program(tool_path(), c.args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(eeprom(), master_image());

        // The path to the full device has to be cleared first, since this run tests a closed
        // reader and not a failing write to a file.
        options.stdout_path.clear();
        options.stdout_reader_gone = true;
        r = run_program(tool_path(), c.args, options);
        // Death by signal is reported as 128 plus the signal number, 141 where SIGPIPE is 13. The
        // -P case prints no file error either, as its verbose output kills the run before that
        // line.
        EXPECT_EQ(r.status, 128 + SIGPIPE);
        EXPECT_EQ(r.err, "");
        options.ignore_sigpipe = true;
        r = run_program(tool_path(), c.args, options);
        // With the signal ignored the run survives the failed write and ends with 1. The lost
        // output is not mentioned, but the missing file of the -P case still is.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.args[0] == "-P" ? "ERROR 050: Cannot open file\n\n" : "");
    }
}

// A folder named macaddr.txt is never removed, empty or not.
TEST_F(BadInput, MacTextFileThatCannotBeCreated) {
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty folder" : "folder with a file");
        // The second pass needs a fresh folder, and create_directory would keep what the first
        // pass left there. remove_all also accepts a path that does not exist yet.
        std::filesystem::remove_all(dir / "macaddr.txt");
        std::filesystem::create_directory(dir / "macaddr.txt");
        if (!empty) write_file(dir / "macaddr.txt" / "inside", {1});
        auto r = run({"-G", "-v"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR 050: Can't open output file\n");
        EXPECT_NE(r.out.find(status_line("Read OEM Configuration: ...", "failed")),
                  std::string::npos);
        EXPECT_TRUE(std::filesystem::is_directory(dir / "macaddr.txt"));
        // In the pass with a file, that file must survive; in the empty pass, nothing may have
        // been put into the folder.
        EXPECT_EQ(std::filesystem::exists(dir / "macaddr.txt" / "inside"), !empty);
    }
}

TEST_F(BadInput, DebugWithoutVerboseShowsOnlyProtocolCharacters) {
    auto r = run({"-a", "-w"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The verbose detection line must be missing while the register dump and the protocol
    // characters appear, so -w works without switching on -v. The normal result line still has to
    // come through.
    EXPECT_EQ(r.out.find("Detect EEPROM"), std::string::npos);
    EXPECT_NE(r.out.find("OurReg2 = 0x"), std::string::npos);
    EXPECT_NE(r.out.find("rwr"), std::string::npos);
    EXPECT_NE(r.out.find("MAC Addr= 02:5f:3c:00:00:00\n"), std::string::npos);
}

}  // namespace
