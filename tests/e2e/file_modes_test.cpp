// End to end: the files the tool creates (a RAW image from -R, macaddr.txt
// from -G) get the mode the umask leaves of 0666, and a -G whose write fails
// leaves neither the old macaddr.txt nor a partial one behind.
#include <sys/stat.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

class FileModes : public E2E {
protected:
    // Runs the tool through the shell, with `setup` (shell commands) first.
    RunResult run_after(const std::string& setup, const std::vector<std::string>& args) {
        auto machine = write_machine(dir.path(), host, {spec});
        RunOptions options;
        options.cwd = dir.path();
        options.env["TALVOVPD_SIM"] = machine.string();
        std::vector<std::string> sh = {"-c", setup + "; exec \"$0\" \"$@\"", tool_path()};
        sh.insert(sh.end(), args.begin(), args.end());
        return run_program("/bin/sh", sh, options);
    }
    unsigned mode_of(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    }
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FileModes, NewFilesFollowTheUmask) {
    set_eeprom(master_image());
    const struct {
        const char* umask;
        unsigned mode;
    } cases[] = {{"022", 0644}, {"027", 0640}, {"002", 0664}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        std::filesystem::remove(dir / "backup.raw");
        std::filesystem::remove(dir / "macaddr.txt");
        std::string setup = std::string("umask ") + c.umask;
        auto r = run_after(setup, {"-R", "backup.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of("backup.raw"), c.mode);
        r = run_after(setup, {"-G"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of("macaddr.txt"), c.mode);
    }
}

TEST_F(FileModes, FailedExportLeavesNoStaleAddressFile) {
    set_eeprom(master_image());
    write_file(dir / "macaddr.txt", std::vector<uint8_t>(54, 'x'));
    // No file may grow: the new macaddr.txt cannot be written.
    auto r = run_after("trap '' XFSZ; ulimit -f 0", {"-G"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR 005: Can't write output file\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "macaddr.txt"));
    EXPECT_EQ(folder(), (std::vector<std::string>{"board1.eeprom", "machine.toml"}));
}

}  // namespace
