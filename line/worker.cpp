// A board's tool runs; see worker.h.
#include "line/worker.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace talvoline {
namespace {

constexpr int kReadChunk = 4096;
constexpr int kWaitFailed = 0x7f00;  // a status that reads as "ended with 127"

}  // namespace

Worker::Worker(size_t slot, Job job, Reservation block, std::string started_utc)
    : slot_(slot),
      job_(job),
      block_(std::move(block)),
      started_(Clock::now()),
      started_utc_(std::move(started_utc)) {}

double Worker::elapsed() const {
    return std::chrono::duration<double>(Clock::now() - started_).count();
}

void Worker::start(Stage stage, const std::string& tool, const std::vector<std::string>& args) {
    out_ = ToolOutput{};
    proc_ = spawn_tool(tool, args);
    out_open_ = err_open_ = true;
    term_sent_ = kill_sent_ = false;
    run_started_ = Clock::now();
    stage_ = stage;
}

void Worker::wait_until(Clock::time_point when) {
    if (!busy_since_) busy_since_ = Clock::now();
    retry_at_ = when;
    stage_ = Stage::waiting;
}

Worker::Clock::duration Worker::waited() const {
    return busy_since_ ? Clock::now() - *busy_since_ : Clock::duration::zero();
}

void Worker::stop() {
    if (!running() || term_sent_) return;
    kill(proc_.pid, SIGTERM);
    term_sent_ = true;
}

void Worker::enforce_time_limit(Clock::duration limit, Clock::duration grace) {
    if (!running()) return;
    const auto running_for = Clock::now() - run_started_;
    if (running_for > limit) stop();
    if (running_for > limit + grace && !kill_sent_) {
        kill(proc_.pid, SIGKILL);
        kill_sent_ = true;
    }
}

int Worker::reap() {
    int raw = 0;
    if (waitpid(proc_.pid, &raw, 0) < 0) raw = kWaitFailed;
    proc_ = ToolProcess{};
    return exit_status_of(raw);
}

void Worker::read_from(bool out) {
    char buf[kReadChunk];
    const int fd = out ? proc_.out : proc_.err;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        if (out)
            out_.feed_out({buf, static_cast<size_t>(n)});
        else
            out_.feed_err({buf, static_cast<size_t>(n)});
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        (out ? out_open_ : err_open_) = false;
        close(fd);
    }
}

void Worker::poll_all(std::deque<Worker>& workers, int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<Watch> owners;
    for (Worker& w : workers) {
        if (!w.running()) continue;
        if (w.out_open_) {
            fds.push_back({w.proc_.out, POLLIN, 0});
            owners.push_back({&w, true});
        }
        if (w.err_open_) {
            fds.push_back({w.proc_.err, POLLIN, 0});
            owners.push_back({&w, false});
        }
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) return;  // EINTR: a signal to look at
    for (size_t k = 0; k < fds.size(); ++k)
        if (fds[k].revents != 0) owners[k].worker->read_from(owners[k].out);
}

}  // namespace talvoline
