// Child processes of talvoline: a function run in a forked child with its
// output collected, and the tool started as a worker process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace talvoline {

// Writes all of `data`, retrying short writes and interruptions.
void write_all(int fd, const void* data, size_t n);

// Exit status of a waited-for child: its exit code, or 128 + the signal.
int exit_status_of(int wait_status);

struct ChildOutput {
    std::string out;  // what the child wrote to the descriptor it was given
    std::string err;  // its standard error
    int status = -1;  // see exit_status_of
};

// Runs `body` in a forked child, handing it the write end of a pipe; the
// child's standard error is collected as well. The body must end the child
// with _exit. The child gets SIGKILL if this process dies first.
ChildOutput run_child(const std::function<void(int out)>& body);

// The descriptor on which a worker's tool writes its progress lines
// (TALVOVPD_PROGRESS_FD, see talvovpd(1)).
inline constexpr int kToolProgressFd = 3;

// A running tool: its process and the read ends of its standard output and
// error and of its progress stream (non-blocking).
struct ToolProcess {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int progress = -1;
};

// Starts `program` with `args`. Standard input is /dev/null; the write end
// of the progress pipe is its descriptor kToolProgressFd, named to it by
// TALVOVPD_PROGRESS_FD; no other descriptor of this process (the database's
// included) reaches the tool.
// The tool gets SIGTERM when this process dies, however it dies: it then
// stops at its own next safe point. It runs in a process group of its own
// (signals from the station's terminal reach the station alone) and with
// SIGPIPE ignored, so that its output to a pipe nobody reads any more
// cannot end it halfway.
ToolProcess spawn_tool(const std::string& program, const std::vector<std::string>& args);

// The talvovpd binary installed beside the running talvoline.
std::string tool_beside_self();

}  // namespace talvoline
