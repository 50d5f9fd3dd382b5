// End to end: the files the tool writes (a RAW image from -R, macaddr.txt
// from -G) keep the meaning of an open for writing. New files get the mode
// the umask leaves of 0666; a file the user may not write is refused and
// kept; an existing file keeps its mode, owner and links; a failed write
// leaves the old file (where it could be replaced) or an empty one (where it
// was written in place), never a partial one; names up to the system's limit
// work and longer ones end with ERROR 050. Where rights matter the tool runs
// as the ordinary user nobody (the test must run as root to take it on).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/sysfs_trace.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

const std::string kMacText = "025f3c000000\r\n025f3c000001\r\n025f3c000002\r\n1f5a\r\n0001\r\n";
const std::vector<uint8_t> kOld = {'o', 'l', 'd'};

class FileModes : public E2E {
protected:
    // The program the runs start; FileRights puts a copy where the user may run it.
    std::string tool = tool_path();

    void SetUp() override { set_eeprom(master_image()); }

    // Runs the tool through the shell, with `setup` (shell commands) first,
    // in options.cwd (default: the temporary folder).
    RunResult run_after(const std::string& setup, const std::vector<std::string>& args,
                        RunOptions options = {}) {
        auto machine = write_machine(dir.path(), host, {spec});
        ::chmod(machine.c_str(), 0644);  // whatever the test's umask, others may read it
        if (options.cwd.empty()) options.cwd = dir.path();
        options.env["TALVOVPD_SIM"] = machine.string();
        std::vector<std::string> sh = {"-c", setup + "; exec \"$0\" \"$@\"", tool};
        sh.insert(sh.end(), args.begin(), args.end());
        return run_program("/bin/sh", sh, options);
    }
    static struct stat stat_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st;
    }
    static unsigned mode_of(const fs::path& path) { return stat_of(path).st_mode & 07777; }
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> folder() const { return names_in(dir.path()); }
};

TEST_F(FileModes, NewFilesFollowTheUmask) {
    const struct {
        const char* umask;
        unsigned mode;
    } cases[] = {{"022", 0644}, {"027", 0640}, {"002", 0664}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        fs::remove(dir / "backup.raw");
        fs::remove(dir / "macaddr.txt");
        std::string setup = std::string("umask ") + c.umask;
        auto r = run_after(setup, {"-R", "backup.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(dir / "backup.raw"), c.mode);
        r = run_after(setup, {"-G"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(dir / "macaddr.txt"), c.mode);
    }
}

TEST_F(FileModes, FailedExportLeavesNoStaleAddressFile) {
    write_file(dir / "macaddr.txt", std::vector<uint8_t>(54, 'x'));
    // No file may grow: the new macaddr.txt cannot be written.
    auto r = run_after("trap '' XFSZ; ulimit -f 0", {"-G"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR 005: Can't write output file\n");
    EXPECT_FALSE(fs::exists(dir / "macaddr.txt"));
    EXPECT_EQ(folder(), (std::vector<std::string>{"board1.eeprom", "machine.toml"}));
}

// A write that fails (no file may grow) keeps the old RAW file where it can
// be replaced, and leaves it empty, not partly written, where it is written
// in place (a second name keeps the replace from being used).
TEST_F(FileModes, FailedRawWriteKeepsTheOldFileOrLeavesItEmpty) {
    write_file(dir / "old.raw", kOld);
    auto r = run_after("trap '' XFSZ; ulimit -f 0", {"-R", "old.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR 005: Writing EEPROM data to raw file\n\n");
    EXPECT_EQ(read_file(dir / "old.raw"), kOld);
    EXPECT_EQ(folder(), (std::vector<std::string>{"board1.eeprom", "machine.toml", "old.raw"}));

    fs::create_hard_link(dir / "old.raw", dir / "other-name.raw");
    r = run_after("trap '' XFSZ; ulimit -f 0", {"-R", "old.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR 005: Writing EEPROM data to raw file\n\n");
    EXPECT_EQ(fs::file_size(dir / "old.raw"), 0u);
    EXPECT_EQ(fs::hard_link_count(dir / "old.raw"), 2u);
    EXPECT_EQ(folder(), (std::vector<std::string>{"board1.eeprom", "machine.toml", "old.raw",
                                                  "other-name.raw"}));
}

// How the content of `name` reached its place, from an strace log (one
// process, -e trace=kFlushCalls): the descriptor the content was written to,
// the positions (line numbers) of its last write, its last flush, its close,
// and of the rename that put it under `name` (-1 for none).
constexpr const char* kFlushCalls = "openat,write,fsync,fdatasync,close,rename,renameat,renameat2";

struct FlushTrace {
    int last_write = -1, last_flush = -1, close = -1, rename = -1;
};

FlushTrace flush_trace(const std::string& log, const std::string& name) {
    static const std::regex open_re(R"re(^openat\(AT_FDCWD, "([^"]*)", .*\) = (\d+)$)re");
    static const std::regex call_re(R"re(^(write|fsync|fdatasync|close)\((\d+)[,)])re");
    static const std::regex rename_re(
        R"re(^rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)".*\) = 0$)re");
    std::map<int, std::string> open_files;  // descriptor -> path, for `name` and its temporaries
    std::map<std::string, FlushTrace> by_path;
    std::string content;  // the path the content was written to
    std::istringstream in(log);
    std::string line;
    for (int at = 0; std::getline(in, line); ++at) {
        std::smatch m;
        if (std::regex_match(line, m, open_re)) {
            if (m[1] == name || m[1].str().rfind(name + ".tmp-", 0) == 0)
                open_files[std::stoi(m[2])] = m[1];
        } else if (std::regex_search(line, m, call_re)) {
            auto f = open_files.find(std::stoi(m[2]));
            if (f == open_files.end()) continue;
            FlushTrace& t = by_path[f->second];
            if (m[1] == "write") {
                t.last_write = at;
                content = f->second;
            } else if (m[1] == "close") {
                t.close = at;
                open_files.erase(f);
            } else {
                t.last_flush = at;
            }
        } else if (std::regex_match(line, m, rename_re) && m[2] == name) {
            by_path[m[1]].rename = at;
        }
    }
    return content.empty() ? FlushTrace{} : by_path[content];
}

// The content reaches the disk before the name shows it: where a temporary
// file is renamed into place (a new file, an existing one), it is flushed
// after its last write and before the rename; where the file is written in
// place (it has a second name), it is flushed before it is closed. Without
// the flush a power cut soon after the rename could leave the name on an
// empty file, the old content gone.
TEST_F(FileModes, ContentIsFlushedBeforeTheNameTakesIt) {
    if (!strace_available()) GTEST_SKIP() << "no strace here";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string name;
        bool exists, linked;
    } cases[] = {
        {"new RAW file", {"-R", "new.raw"}, "new.raw", false, false},
        {"existing RAW file", {"-R", "old.raw"}, "old.raw", true, false},
        {"RAW file with a second name", {"-R", "linked.raw"}, "linked.raw", true, true},
        {"new address file", {"-G"}, "macaddr.txt", false, false},
        {"existing address file", {"-G"}, "macaddr.txt", true, false},
    };
    auto machine = write_machine(dir.path(), host, {spec});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / c.name);
        if (c.exists) write_file(dir / c.name, kOld);
        if (c.linked) fs::create_hard_link(dir / c.name, dir / "second-name");
        const fs::path log = dir / "strace.log";
        RunOptions options;
        options.cwd = dir.path();
        options.env["TALVOVPD_SIM"] = machine.string();
        // LeakSanitizer cannot work under ptrace.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
        std::vector<std::string> args = {"-c",     "exec strace \"$@\"",
                                         "strace", "-qq",
                                         "-s",     "0",
                                         "-o",     log.string(),
                                         "-e",     std::string("trace=") + kFlushCalls,
                                         tool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program("/bin/sh", args, options);
        const std::string text = read_text(log);
        fs::remove(log);
        if (c.linked) fs::remove(dir / "second-name");
        if (text.find("openat") == std::string::npos)
            GTEST_SKIP() << "strace cannot trace here (ptrace refused?)";
        ASSERT_EQ(r.status, 0) << r.err;
        const FlushTrace t = flush_trace(text, c.name);
        ASSERT_GE(t.last_write, 0) << "no write of the content in the trace:\n" << text;
        EXPECT_GT(t.last_flush, t.last_write) << "not flushed after its last write:\n" << text;
        if (c.linked) {
            EXPECT_EQ(t.rename, -1) << "a file with a second name was replaced:\n" << text;
            EXPECT_GT(t.close, t.last_flush) << "closed before its flush:\n" << text;
        } else {
            EXPECT_GT(t.rename, t.last_flush) << "renamed before its flush, or not at all:\n"
                                              << text;
        }
    }
}

// A name of 255 characters (the system's limit for one name) leaves no room
// for a temporary name beside it; it is written directly, new or existing. A
// longer name, or a path longer than the system takes, is refused with 050.
TEST_F(FileModes, NamesUpToTheSystemsLimit) {
    const std::string longest(255, 'n');
    auto r = run({"-R", longest});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / longest), master_image());
    EXPECT_EQ(folder(), (std::vector<std::string>{"board1.eeprom", "machine.toml", longest}));

    write_file(dir / longest, kOld);
    fs::permissions(dir / longest, fs::perms::owner_read | fs::perms::owner_write);
    r = run({"-R", longest});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / longest), master_image());
    EXPECT_EQ(mode_of(dir / longest), 0600u);
    // -P reads the name back.
    EXPECT_EQ(run({"-P", longest}).status, 0);

    std::string deep;
    while (deep.size() < 5000) deep += "d/";
    deep += "x.raw";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-R", std::string(256, 'n')},
          {"-P", std::string(256, 'n')},
          {"-R", deep},
          {"-V", deep}}) {
        SCOPED_TRACE(args[0] + " " + std::to_string(args[1].size()));
        r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR 050: Cannot open file\n\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(eeprom(), master_image());
    }
    EXPECT_EQ(folder(), (std::vector<std::string>{"board1.eeprom", "machine.toml", longest}));
}

// The cases where rights matter, tried as the user nobody: each in a folder
// of its own below the temporary folder (which nobody may enter), with the
// machine file and the EEPROM image above it.
class FileRights : public FileModes {
protected:
    std::optional<UserIds> user;

    void SetUp() override {
        FileModes::SetUp();
        std::string why;
        user = ordinary_user(&why);
        if (!user) GTEST_SKIP() << "rights are tried as an ordinary user: " << why;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        if (!reachable_by(*user, dir.path()))
            GTEST_SKIP() << "the user nobody cannot reach the temporary folder " << dir.path();
        // The build tree may lie in a folder only root may enter: run a copy.
        const fs::path bin = dir.path() / "bin";
        fs::create_directory(bin);
        fs::permissions(bin, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        tool = (bin / "talvovpd").string();
        fs::copy_file(tool_path(), tool);
        fs::permissions(tool,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(image_path(),
                        fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                           fs::perms::others_exec));
    }
    // Gives `path` to the user (true) or leaves it root's, with `mode`.
    void own(const fs::path& path, bool users, unsigned mode) const {
        ASSERT_EQ(::lchown(path.c_str(), users ? user->uid : 0, users ? user->gid : 0), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    RunResult run_as_user(const fs::path& cwd, const std::vector<std::string>& args) {
        RunOptions options;
        options.cwd = cwd;
        options.user = user;
        return run_after("umask 022", args, options);
    }
};

TEST_F(FileRights, OutputFilesKeepTheMeaningOfAnOpenForWriting) {
    enum Content { kKept, kNew, kNone };
    struct Case {
        const char* name;
        const char* command;  // "-R" (file "out.raw") or "-G" (macaddr.txt)
        bool folder_users;    // the case's folder belongs to the user (else root)
        unsigned folder_mode;
        bool file_exists;
        bool file_users;  // the old file belongs to the user (else root)
        unsigned file_mode;
        bool second_name;  // the old file has a hard link in the folder
        int status;
        const char* err;
        Content content;
        unsigned mode_after;
        bool users_after;
    };
    const char* k050 = "ERROR 050: Cannot open file\n\n";
    const Case cases[] = {
        {"read-only file of the user's", "-R", true, 0755, true, true, 0444, false, 1, k050, kKept,
         0444, true},
        {"root's file in the user's folder", "-R", true, 0755, true, false, 0644, false, 1, k050,
         kKept, 0644, false},
        {"private file", "-R", true, 0755, true, true, 0600, false, 0, "", kNew, 0600, true},
        {"private file with a second name", "-R", true, 0755, true, true, 0600, true, 0, "", kNew,
         0600, true},
        {"own file in root's folder", "-R", false, 0755, true, true, 0640, false, 0, "", kNew, 0640,
         true},
        {"root's file in a sticky folder", "-R", false, 01777, true, false, 0666, false, 0, "",
         kNew, 0666, false},
        {"new file in root's folder", "-R", false, 0755, false, false, 0, false, 1, k050, kNone, 0,
         false},
        // -G removes an old macaddr.txt first where the folder allows it, so
        // the new one follows the umask; where it does not, the old file is
        // written in place if the user may write it.
        {"read-only macaddr.txt of the user's", "-G", true, 0755, true, true, 0444, false, 0, "",
         kNew, 0644, true},
        {"own macaddr.txt in root's folder", "-G", false, 0755, true, true, 0640, false, 0, "",
         kNew, 0640, true},
        {"root's macaddr.txt in a sticky folder", "-G", false, 01777, true, false, 0666, false, 0,
         "", kNew, 0666, false},
        {"root's read-only macaddr.txt in a sticky folder", "-G", false, 01777, true, false, 0644,
         false, 1, "ERROR 050: Can't open output file\n", kKept, 0644, false},
        {"new macaddr.txt in root's folder", "-G", false, 0755, false, false, 0, false, 1,
         "ERROR 050: Can't open output file\n", kNone, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / ("case" + std::to_string(++n));
        fs::create_directory(folder);
        const bool raw = std::string(c.command) == "-R";
        const fs::path file = folder / (raw ? "out.raw" : "macaddr.txt");
        if (c.file_exists) {
            write_file(file, kOld);
            own(file, c.file_users, c.file_mode);
            if (c.second_name) fs::create_hard_link(file, folder / "second.name");
        }
        own(folder, c.folder_users, c.folder_mode);
        const std::vector<std::string> before = names_in(folder);

        const auto r = run_as_user(folder, raw ? std::vector<std::string>{"-R", "out.raw"}
                                               : std::vector<std::string>{"-G"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(eeprom(), master_image());
        // No temporary file is left, and no name comes or goes but the file.
        std::vector<std::string> expected = before;
        if (c.content == kNew && !c.file_exists) expected.push_back(file.filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(folder), expected);
        if (c.content == kNone) {
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        const std::vector<uint8_t> now = read_file(file);
        if (c.content == kKept)
            EXPECT_EQ(now, kOld);
        else if (raw)
            EXPECT_EQ(now, master_image());
        else
            EXPECT_EQ(std::string(now.begin(), now.end()), kMacText);
        const struct stat st = stat_of(file);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
        EXPECT_EQ(st.st_uid, c.users_after ? user->uid : 0u);
        EXPECT_EQ(st.st_gid, c.users_after ? user->gid : 0u);
        if (c.second_name) {
            EXPECT_EQ(st.st_nlink, 2u);
            EXPECT_EQ(read_file(folder / "second.name"), now);
        }
    }
}

// A file of the user's whose group the user is not in: the replace cannot
// give a new file that group, so the file is written in place and keeps it.
TEST_F(FileRights, OwnFileOfAnotherGroupKeepsItsGroup) {
    const fs::path folder = dir / "group";
    fs::create_directory(folder);
    own(folder, true, 0755);
    const fs::path file = folder / "out.raw";
    write_file(file, kOld);
    ASSERT_EQ(::chown(file.c_str(), user->uid, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    const auto r = run_as_user(folder, {"-R", "out.raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(file), master_image());
    const struct stat st = stat_of(file);
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"out.raw"});
}

// A machine file the user may not read ends the run with its line, before
// the options are read (an unknown option would print the usage text).
TEST_F(FileRights, UnreadableMachineFileIsLineZero) {
    const fs::path machine = write_machine(dir.path(), host, {spec}, "locked.toml");
    ::chmod(machine.c_str(), 0600);
    RunOptions options;
    options.cwd = dir.path();
    options.user = user;
    options.env["TALVOVPD_SIM"] = machine.string();
    const auto r = run_program(tool, {"-Q"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, machine.string() + ":0: cannot read the file: Permission denied\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(eeprom(), master_image());
}

}  // namespace
