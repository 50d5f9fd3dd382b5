/*
 * Runs a program in a child process and returns its output and exit status. The parent prepares
 * arguments and environment, then forks; the child arranges its descriptors, signals, user and
 * folder before it executes the program. Meanwhile the parent reads both pipes against a deadline,
 * kills the child if that passes, and only then collects its status. Two helpers find an ordinary
 * user and test whether that user can reach a folder, and a thin wrapper adds the simulator's
 * variables.
 */
#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

std::vector<std::string> child_environment(const RunOptions& options) {
    std::vector<std::string> env;
    // The parent's value of a variable that options.env sets is left out: with
    // both in the list the child would read the first, the parent's.
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
        // A variable the parent lacks stays absent instead of becoming an empty one.
        const char* value = std::getenv(name);
        if (value != nullptr && options.env.count(name) == 0)
            env.push_back(std::string(name) + "=" + value);
    }
    for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
    return env;
}

// The result points into the given strings, so they must stay alive and unchanged until execve.
// The final null ends the list, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Runs only in the forked child and never returns to the test's code. It leaves through _exit so
// that exit handlers and buffered output copied from the parent do not run twice. Status 125 means
// the user could not be changed, 126 another setup step failed, and 127 execve failed.
[[noreturn]] void exec_child(const std::string& program, std::vector<std::string> argv,
                             std::vector<std::string> env, const RunOptions& options, int out,
                             int err) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (!options.stdout_path.empty()) {
        // Opened before the change of user and folder: the caller's rights apply, and a relative
        // path starts from the caller's folder.
        const int file = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (file < 0) _exit(126);
        dup2(file, STDOUT_FILENO);
    }
    // With the read end closed, a write raises SIGPIPE, or fails with EPIPE when that signal is
    // ignored. This takes precedence over stdout_path.
    if (options.stdout_reader_gone) {
        int gone[2];
        if (pipe(gone) != 0) _exit(126);
        close(gone[0]);
        dup2(gone[1], STDOUT_FILENO);
    }
    // Set in both cases because an ignored signal stays ignored across execve, so the test
    // runner's own setting could otherwise reach the program.
    signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    // The order is essential: once the user ID is given up, the process may no longer change its
    // groups. Setting real, effective and saved IDs leaves no way back to root.
    if (options.user && (setgroups(0, nullptr) != 0 ||
                         setresgid(options.user->gid, options.user->gid, options.user->gid) != 0 ||
                         setresuid(options.user->uid, options.user->uid, options.user->uid) != 0))
        _exit(125);
    // Happens as the new user, who therefore needs search rights on the folder.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    auto args = pointers(argv);
    auto envp = pointers(env);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
}

// Reads both pipes until they close or the deadline passes.
bool drain(int out, int err, RunResult& result, double timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
    // Both pipes are watched together, since a child blocked on one full pipe would never finish
    // the other. Index 0 is standard output in both arrays.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A failed poll, for instance one interrupted by a signal, is retried; the deadline check
        // above still bounds the loop.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A writer that closes without leaving data may report only POLLHUP, so that also
            // leads to the read, which then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the closed pipe drops out while the other
                // is still read.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    return true;
}

constexpr uid_t kNobodyFallback = 65534;

}  // namespace

std::optional<UserIds> ordinary_user(std::string* why_not) {
    if (geteuid() != 0) {
        *why_not = "the test does not run as root, so it cannot run the tool as another user";
        return std::nullopt;
    }
    const passwd* nobody = getpwnam("nobody");
    UserIds user{kNobodyFallback, kNobodyFallback};
    if (nobody != nullptr) user = {nobody->pw_uid, nobody->pw_gid};
    // Running as this user would drop no rights, and a permission test would prove nothing.
    if (user.uid == 0) {
        *why_not = "the user nobody is root here";
        return std::nullopt;
    }
    return user;
}

// Giving up root cannot be undone, so a child does it and answers through its exit status. access
// checks the real user ID, which setresuid has changed. A failed fork counts as unreachable.
bool reachable_by(const UserIds& user, const std::filesystem::path& folder) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const bool ok =
            setgroups(0, nullptr) == 0 && setresgid(user.gid, user.gid, user.gid) == 0 &&
            setresuid(user.uid, user.uid, user.uid) == 0 && access(folder.c_str(), X_OK) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string tool_path() {
    return TALVOVPD_TOOL_PATH;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = child_environment(options);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) exec_child(program, argv, env, options, out[1], err[1]);
    // The parent must close its write ends, or the pipes would never report their end and each run
    // would last until the time-out.
    close(out[1]);
    close(err[1]);
    RunResult result;
    bool finished = drain(out[0], err[0], result, options.timeout_seconds);
    // Must precede waitpid, which would otherwise wait for a hanging child.
    if (!finished) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    // A child killed at the deadline gets 128 + 9 = 137, and its output up to then is kept.
    if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    if (!finished) result.err += "\n[test harness: killed after time-out]\n";
    return result;
}

RunResult run_tool(const std::filesystem::path& machine, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd, const std::filesystem::path& trace) {
    RunOptions options;
    options.cwd = cwd;
    options.env["TALVOVPD_SIM"] = machine.string();
    // Without a trace path the variable stays unset. Relative paths are passed unchanged, and the
    // child has already moved to cwd when the tool starts.
    if (!trace.empty()) options.env["TALVOVPD_SIM_TRACE"] = trace.string();
    return run_program(tool_path(), args, options);
}

}  // namespace testsupport
