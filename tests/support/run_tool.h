// Runs the built talvovpd binary in a folder with a given environment and
// captures what it prints and its exit status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status; 128 + signal number when killed by a signal
};

// A user to run a program as: its user and group ID, no other groups.
struct UserIds {
    uid_t uid;
    gid_t gid;
};

struct RunOptions {
    std::filesystem::path cwd;               // empty: the current folder
    std::map<std::string, std::string> env;  // added to a clean environment
    double timeout_seconds = 60;             // the child is killed after that
    std::optional<UserIds> user;             // run as this user (the caller must be root)
    std::string stdout_path;                 // standard output to this file, not captured
    bool stdout_reader_gone = false;         // standard output a pipe nobody reads any more
    bool ignore_sigpipe = false;             // start with SIGPIPE ignored (else its default)
};

// The ordinary user a test may run programs as: the user "nobody" when the
// test runs as root, nullopt otherwise (no other user can be taken on). The
// reason goes to *why_not.
std::optional<UserIds> ordinary_user(std::string* why_not);

// True when `user` may reach `folder` (search rights on every folder above it).
bool reachable_by(const UserIds& user, const std::filesystem::path& folder);

// Path of the binary under test (set by the build).
std::string tool_path();

// Runs `program` with `args` (argv[0] is added). The environment holds only
// PATH, the sanitizer options of the parent, and `options.env`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options);

// Runs the tool on the machine file `machine` (TALVOVPD_SIM), in `cwd`, with an
// optional trace file.
RunResult run_tool(const std::filesystem::path& machine, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd, const std::filesystem::path& trace = {});

}  // namespace testsupport
