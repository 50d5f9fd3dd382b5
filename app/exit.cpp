// The end of every run. Output that did not reach standard output or standard
// error makes the run a failure: a run that would end with status 0 ends with
// status 1 instead, and the line "ERROR 005: Can't write standard output"
// goes to standard error when standard output failed (where standard error
// still takes it). A reader that went away (a closed pipe) keeps the usual
// quiet end: the write itself ends the program through SIGPIPE (inside a
// critical stretch once the stretch is over, or at the end of the run), and
// where that signal is ignored the run ends with status 1 and no message.
#include "app/exit.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "mtlib/platform.h"

namespace tv {
namespace {

ExitHandler g_handler = nullptr;     // the installed handler, nullptr for std::exit
EndingStep g_ending_step = nullptr;  // handed over by interrupt

constexpr int kOutputLostCode = 5;  // the tool's code for a write that failed
constexpr int kFailureStatus = 1;

// True when `fd` is a pipe or socket whose reading end is closed.
bool reader_gone(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Flushes standard output and turns lost output into a failed run.
int settle_output(int status) {
    const bool out_failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const bool err_failed = std::ferror(stderr) != 0;
    if (!out_failed && !err_failed) return status;
    if (out_failed && !reader_gone(STDOUT_FILENO))
        std::fprintf(stderr, "ERROR %03d: %s\n", kOutputLostCode, "Can't write standard output");
    std::clearerr(stdout);
    std::clearerr(stderr);
    return status == 0 ? kFailureStatus : status;
}

}  // namespace

void exit_program(int status) {
    status = settle_output(status);
    if (platform::detail::installed_backend != nullptr)
        platform::detail::installed_backend->restore_host_state();
    if (g_ending_step) g_ending_step();
    if (g_handler) g_handler(status);
    std::exit(status);
}

ExitHandler set_exit_handler(ExitHandler handler) {
    ExitHandler old = g_handler;
    g_handler = handler;
    return old;
}

void set_ending_step(EndingStep step) {
    g_ending_step = step;
}

void throw_program_exit(int status) {
    throw ProgramExit{status};
}

}  // namespace tv
