// interrupt: the signal handler that only notes the signal, the critical
// stretches that hold it, and the stop at the next safe point.
#include "app/interrupt.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "app/exit.h"
#include "app/mtutil.h"

namespace tv::interrupt {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t noted = 0;  // the first signal that came, or 0
int depth = 0;                         // critical stretches open
bool stopping = false;                 // the run is on its way out
StopRoutine stop_routine = nullptr;    // the tool's Error, from install()

extern "C" void note_signal(int signal_number) {
    if (noted == 0) noted = signal_number;
}

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "a signal";
    }
}

// Ends the run through the error path: an open status line gets its
// "[failed]" first, as for any failing step.
[[noreturn]] void stop() {
    stopping = true;
    char message[64];
    std::snprintf(message, sizeof message, "Interrupted by %s, stopped at a safe point\n",
                  signal_name(noted));
    if (mtutil::line_open()) mtutil::print_status(mtutil::Status::failed);
    if (stop_routine != nullptr) stop_routine(message, kInterruptedCode);
    exit_program(1);  // only a signal noted by install()'s handler stops a run
}

}  // namespace

void install(StopRoutine stop_run) {
    stop_routine = stop_run;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) {
        struct sigaction old {};
        // A signal ignored by whoever started the run stays ignored (nohup
        // keeps a run alive through a hang-up; a background job of a script
        // is not stopped by the terminal's Ctrl-C).
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
}

namespace {

// A reader of standard output that goes away (`| head`) ends the run with
// SIGPIPE at its next console write. Inside a stretch that write would end
// the run halfway, so the outermost stretch blocks SIGPIPE; a SIGPIPE that
// came meanwhile ends the run as the stretch closes, as quietly as anywhere
// else.
void hold_broken_pipe(bool hold) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &pipe_only, nullptr);
}

}  // namespace

void enter() {
    safe_point();
    if (depth++ == 0) {
        hold_broken_pipe(true);
        set_ending_step(release_held_pipe);
    }
}

void leave() {
    if (depth > 0 && --depth == 0) hold_broken_pipe(false);
    safe_point();
}

void release_held_pipe() {
    if (depth > 0) hold_broken_pipe(false);
}

void safe_point() {
    if (noted != 0 && depth == 0 && !stopping) stop();
}

int pending() {
    return noted;
}

void reset_state() {
    noted = 0;
    if (depth > 0) hold_broken_pipe(false);
    depth = 0;
    stopping = false;
}

}  // namespace tv::interrupt
