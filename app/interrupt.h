// interrupt: how a run ends when it is asked to (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT: Ctrl-C, kill, a dropped ssh session, Ctrl-\).
//
// The handler only notes the signal. The run goes on to its next safe point
// and stops there through the tool's Error, with the line
// "ERROR 020: Interrupted by SIGxxx, stopped at a safe point" and exit
// status 1 like every Error. An open status line gets its "[failed]" first.
// The close is the normal one of a failed run: the library closes the
// adapter (reset on and off, the claim released) and the backend puts back
// what it changed on the host (the driver_override on Linux).
//
// Critical stretches are the parts of a run that must not be left halfway:
// sizing with its test values in the EEPROM and OurReg2 changed, every write
// window (the whole image write of programming and erasing included: a run
// stopped there keeps the complete new image, not a mixture of new and old;
// a stop that is wanted must not cost a board its configuration), and the
// configuration loader restart with its cleared BARs and command register and
// its reset pair. A signal that comes inside one is held until the stretch
// ends; the run then stops as it leaves the stretch.
//
// The safe points: both ends of the outermost stretch, each double word of
// an EEPROM transfer outside a stretch (so a run that is only reading stops
// within one transfer), each adapter of the -l table, the point after the
// adapter's set-up and the point after the command. A signal after that last
// point (the identity lines, the close) lets the run finish as it would have.
//
// SIGPIPE (the reader of the output went away, `| head`) keeps its usual
// quiet end, but the outermost stretch blocks it: the run ends through it as
// the stretch closes, not halfway through a write window.
//
// Further signals while the run is stopping change nothing; only SIGKILL (or
// a power cut) ends a run inside a stretch.
#pragma once

namespace tv::interrupt {

// The error code of an interrupted run.
inline constexpr int kInterruptedCode = 20;

// How a stopped run ends: the tool's Error (message and code; it never
// returns).
using StopRoutine = void (*)(const char* message, int code);

// Installs the handler for the four signals (with SA_RESTART, so that system
// calls are not cut short) and the routine that ends a stopped run. A signal
// that the run was started with ignored (nohup, a background job of a script)
// stays ignored.
void install(StopRoutine stop_run);

// Brackets a critical stretch; stretches may nest. Both ends of the
// outermost stretch are safe points: enter() stops the run before the
// stretch begins, leave() once it is over, when a signal is pending.
void enter();
void leave();

// The run is ending (any exit, the error path inside a stretch included): a
// SIGPIPE that an open stretch held takes effect now, after the close. The
// outermost stretch hands it to exit_program as its ending step.
void release_held_pipe();

// A safe point: stops the run when a signal is pending and no stretch is
// open; otherwise returns at once.
void safe_point();

// The signal number noted and not yet acted on, or 0.
int pending();

// Forgets a pending signal and open stretches (for tests; the handler stays).
void reset_state();

}  // namespace tv::interrupt
