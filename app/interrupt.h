// interrupt: how a run ends when it is asked to (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT: Ctrl-C, kill, a dropped ssh session, Ctrl-\).
//
// The handler only notes the signal. The run goes on to its next safe point
// and stops there through the tool's Error with code 20 ("Interrupted by
// SIGxxx, stopped at a safe point"), so the close is the normal one: the
// write window closed, OurReg2, the command register and the BARs as the
// steps leave them, the adapter reset out of reset by the library's close,
// and the backend's host state (the driver_override on Linux) put back.
//
// Critical stretches are the parts of a run that must not be left halfway:
// sizing with its test values in the EEPROM, every write window (the whole
// image write of programming and erasing included: a run stopped there keeps
// the complete new image, not a mixture of new and old), and the
// configuration loader restart with its cleared BARs and its reset pair. A
// signal that comes inside one is held until the stretch ends; the run then
// stops as it leaves the stretch. Outside a stretch every safe point stops
// at once: the EEPROM transfers check between double words and the delays
// while they wait, so a run that is only reading ends within one transfer.
//
// Further signals while the run is stopping change nothing; only SIGKILL (or
// a power cut) ends a run inside a stretch.
#pragma once

namespace tv::interrupt {

// The error code of an interrupted run.
inline constexpr int kInterruptedCode = 20;

// Installs the handler for the four signals (with SA_RESTART, so that system
// calls are not cut short). A signal that the run was started with ignored
// (nohup, a background job of a script) stays ignored.
void install();

// Brackets a critical stretch; stretches may nest. leave() stops the run
// when it closes the outermost stretch and a signal is pending.
void enter();
void leave();

// A safe point: stops the run when a signal is pending and no stretch is
// open; otherwise returns at once.
void safe_point();

// The signal number noted and not yet acted on, or 0.
int pending();

// Forgets a pending signal and open stretches (for tests; the handler stays).
void reset_state();

}  // namespace tv::interrupt
