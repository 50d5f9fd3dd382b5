// Forks, pipes and the worker processes. Every child ends with _exit, never
// running the parent's destructors (the database connection stays the
// parent's alone).
#include "line/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace talvoline {
namespace {

constexpr int kExecFailed = 127;
constexpr int kReadChunk = 4096;
constexpr int kMaxDescriptor = 1024;  // descriptors above this are never ours
constexpr const char* kProgressVariable = "TALVOVPD_PROGRESS_FD";

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return {fds[0], fds[1]};
}

// In a fresh child: dies with `signal` when the parent dies, also when the
// parent died before the request took hold.
void die_with_parent(int signal, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, signal);
    if (getppid() != parent) _exit(kExecFailed);
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what `fd` has to `text`; false at its end.
bool drain(int fd, std::string& text) {
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// The tools' environment: this process's, with the progress stream's
// variable set. Made at the first tool's start and kept (talvoline never
// changes its environment), since a station starts its boards' tools in a
// row.
const std::vector<char*>& tool_environment() {
    static const std::string progress_var =
        std::string(kProgressVariable) + "=" + std::to_string(kToolProgressFd);
    static const std::vector<char*> envp = [] {
        std::vector<char*> list;
        const size_t name = std::strlen(kProgressVariable);
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, kProgressVariable, name) != 0 || (*e)[name] != '=')
                list.push_back(*e);
        list.push_back(const_cast<char*>(progress_var.c_str()));
        list.push_back(nullptr);
        return list;
    }();
    return envp;
}

}  // namespace

void write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        p += k;
        n -= static_cast<size_t>(k);
    }
}

int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

ChildOutput run_child(const std::function<void(int out)>& body) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        die_with_parent(SIGKILL, parent);
        dup2(err.write, STDERR_FILENO);
        close(out.read);
        close(err.read);
        body(out.write);
        _exit(0);
    }
    close(out.write);
    close(err.write);
    set_nonblocking(out.read);
    set_nonblocking(err.read);
    ChildOutput result;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (out_open && fds[0].revents) out_open = drain(out.read, result.out);
        if (err_open && fds[1].revents) err_open = drain(err.read, result.err);
    }
    close(out.read);
    close(err.read);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = exit_status_of(status);
    return result;
}

ToolProcess spawn_tool(const std::string& program, const std::vector<std::string>& args) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Pipe progress = make_pipe();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<char*>& envp = tool_environment();
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        die_with_parent(SIGTERM, parent);
        // A group of its own: Ctrl-C on the station's terminal reaches the
        // station alone, which decides which tools stop.
        setpgid(0, 0);
        // The line's own handlers and masks are not the tool's. A write to
        // the pipe of a station that died fails instead of ending the tool
        // inside a write window: the tool stops on the SIGTERM, at its next
        // safe point.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        dup2(out.write, STDOUT_FILENO);
        dup2(err.write, STDERR_FILENO);
        dup2(progress.write, kToolProgressFd);  // dup2 clears close-on-exec
        // One call instead of a thousand: the loop is for kernels without it.
        if (close_range(kToolProgressFd + 1, ~0U, 0) != 0)
            for (int fd = kToolProgressFd + 1; fd < kMaxDescriptor; ++fd) close(fd);
        execve(program.c_str(), argv.data(), envp.data());
        std::fprintf(stderr, "talvoline: cannot start %s: %s\n", program.c_str(),
                     std::strerror(errno));
        _exit(kExecFailed);
    }
    close(out.write);
    close(err.write);
    close(progress.write);
    set_nonblocking(out.read);
    set_nonblocking(err.read);
    set_nonblocking(progress.read);
    return {pid, out.read, err.read, progress.read};
}

std::string tool_beside_self() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "talvovpd";
    return (self.parent_path() / "talvovpd").string();
}

}  // namespace talvoline
