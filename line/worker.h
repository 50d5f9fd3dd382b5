// A worker: one board's tool runs, one at a time, in an explicit stage. The
// worker owns the running tool's process, reads its output, enforces the
// run's time limit and reaps it; what a finished run means for the board
// (the pool, the log, what to run next) is the station's policy.
//
//   settling     reading back a dead run's block with -R, to settle it
//   programming  -P IMAGE -M FIRST
//   probing      after a wait: -R only to see the adapter free again
//   checking     -R of a board on record, to see whether it holds its record
//   waiting      no tool: the adapter was held by another run, or the board
//                claimed by another station; the worker tries again later
//   done         nothing more to do: the station drops the worker
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "line/process.h"
#include "line/store/store.h"
#include "line/tool_output.h"

namespace talvoline {

class Worker {
public:
    using Clock = std::chrono::steady_clock;
    enum class Stage { settling, programming, probing, checking, waiting, done };
    // What the worker is for: settling a dead run's block, waiting for the
    // claim of a board, checking a board on record, or programming.
    enum class Job { settle, claim, check, program };

    // `started_utc`: the start the board's record shows.
    Worker(size_t slot, Job job, Reservation block, std::string started_utc);

    size_t slot() const { return slot_; }
    Job job() const { return job_; }
    Stage stage() const { return stage_; }
    const Reservation& block() const { return block_; }
    const ToolOutput& output() const { return out_; }
    ToolOutput& output() { return out_; }
    // When the worker began, and the start its record shows.
    Clock::time_point started() const { return started_; }
    const std::string& started_utc() const { return started_utc_; }
    double elapsed() const;
    // A tool process is running (or not yet reaped).
    bool running() const { return proc_.pid >= 0; }
    // The -R file of a settling or probing run.
    const std::string& dump() const { return dump_; }
    void set_dump(const std::string& path) { dump_ = path; }
    // The error of an earlier run of the worker's, for the board's record.
    const std::string& failure() const { return failure_; }
    void set_failure(std::string text) { failure_ = std::move(text); }

    // Starts the tool in `stage` (settling, programming or probing).
    void start(Stage stage, const std::string& tool, const std::vector<std::string>& args);
    // No tool for now: tries again at `when` (the stage becomes waiting).
    // The first call notes when the wait began.
    void wait_until(Clock::time_point when);
    // How long the worker has waited for the adapter so far (0: never).
    Clock::duration waited() const;
    bool due() const { return stage_ == Stage::waiting && Clock::now() >= retry_at_; }
    void finish() { stage_ = Stage::done; }

    // Asks the running tool to stop at its next safe point (SIGTERM, once).
    void stop();
    // SIGTERM after `limit` of one tool run, SIGKILL `grace` later.
    void enforce_time_limit(Clock::duration limit, Clock::duration grace);
    // True once the tool closed its output: reap() does not block then.
    bool output_closed() const { return !out_open_ && !err_open_ && !progress_open_; }
    // Waits for the tool's end; its exit status (exit_status_of). The stage
    // stays the run's until the station decides the next one.
    int reap();

    // The running tools' output descriptors for poll(), each with its worker.
    // The phase and percent come from the tool's progress stream (a line per
    // phase and per percent of its transfer); standard output carries only
    // the tool's verbose lines (its titles, status words and identity lines,
    // a few dozen writes a run), standard error its error lines.
    enum class Stream { out, err, progress };
    struct Watch {
        Worker* worker;
        Stream stream;
    };
    static void poll_all(std::deque<Worker>& workers, int timeout_ms);

private:
    void read_from(Stream stream);

    size_t slot_;
    Job job_;
    Reservation block_;
    Stage stage_ = Stage::waiting;
    ToolProcess proc_;
    ToolOutput out_;
    bool out_open_ = false, err_open_ = false, progress_open_ = false;
    bool term_sent_ = false, kill_sent_ = false;
    Clock::time_point started_{}, run_started_{}, retry_at_{};
    std::optional<Clock::time_point> busy_since_;
    std::string started_utc_;
    std::string dump_;
    std::string failure_;
};

}  // namespace talvoline
