// The graceful stop: a signal ends the run at the next point between the
// workers' events; boards waiting for a held adapter then fail untouched;
// see station_run.h.
#include "line/station_run.h"

#include "line/commands.h"

namespace talvoline::run {

volatile std::sig_atomic_t stop_signal = 0;  // the signal that asks the run to stop

namespace {

void note_stop(int signal) {
    stop_signal = signal;
}

}  // namespace

// Stop requests end the run at the next point between workers' events; the
// workers get SIGTERM and stop at their own safe points.
void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = note_stop;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The probe ended without finding the adapter held: whoever held it (a
// stopping worker of a dead run, an operator's tool) has let go. The board is
// this station's by its claim, so the worker programs it.
void StationRun::after_probe(Worker& w) {
    if (stop_signal != 0) {
        give_up(w, "stopped while the adapter was held by another run");
        return;
    }
    start_tool(w, Stage::programming);
}

// The board fails untouched: its block is free again.
void StationRun::give_up(Worker& w, const std::string& error) {
    BoardRecord rec = record_for(w);
    rec.error = error;
    end_block(w.block(), "released", rec);
    ++failed_;
    display_.done(w.slot(), false, w.elapsed(), rec.error);
    slots_[w.slot()].finished = true;
    w.finish();
}

// Stopped while waiting for a held adapter: the board was never touched.
void StationRun::stopped_while_waiting(Worker& w) {
    BoardRecord rec = record_for(w);
    rec.error = "stopped while the adapter was held by another run";
    if (w.job() == Job::program)
        end_block(w.block(), "released", rec);
    else if (w.job() != Job::settle)
        record_failure(rec);
    slots_[w.slot()].finished = w.job() != Job::settle;
    ++failed_;
    display_.done(w.slot(), false, w.elapsed(), rec.error);
    w.finish();
}

}  // namespace talvoline::run
