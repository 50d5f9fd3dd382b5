#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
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
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void exec_child(const std::string& program, std::vector<std::string> argv,
                             std::vector<std::string> env, const RunOptions& options, int out,
                             int err) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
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
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    return true;
}

}  // namespace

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
    close(out[1]);
    close(err[1]);
    RunResult result;
    bool finished = drain(out[0], err[0], result, options.timeout_seconds);
    if (!finished) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    if (!finished) result.err += "\n[test harness: killed after time-out]\n";
    return result;
}

RunResult run_tool(const std::filesystem::path& machine, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd, const std::filesystem::path& trace) {
    RunOptions options;
    options.cwd = cwd;
    options.env["TALVOVPD_SIM"] = machine.string();
    if (!trace.empty()) options.env["TALVOVPD_SIM_TRACE"] = trace.string();
    return run_program(tool_path(), args, options);
}

}  // namespace testsupport
