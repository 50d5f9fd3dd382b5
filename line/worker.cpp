// A board's tool runs; see worker.h.
#include "line/worker.h"

#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <tuple>

namespace talvoline {
namespace {

constexpr int kReadChunk = 4096;
constexpr int kWaitFailed = 0x7f00;  // a status that reads as "ended with 127"
// The event loop looks at the tools' output at most this often: what they
// wrote meanwhile (progress lines, console lines) is read in one go, so that
// the station wakes a few dozen times a second however many boards run,
// instead of once for every line of every board.
constexpr auto kGatherInterval = std::chrono::milliseconds(20);

Worker::Clock::time_point last_look{};  // when poll_all last returned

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
    out_open_ = err_open_ = progress_open_ = true;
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

void Worker::read_from(Stream stream) {
    char buf[kReadChunk];
    const int fd = stream == Stream::out   ? proc_.out
                   : stream == Stream::err ? proc_.err
                                           : proc_.progress;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        const std::string_view chunk(buf, static_cast<size_t>(n));
        if (stream == Stream::out)
            out_.feed_out(chunk);
        else if (stream == Stream::err)
            out_.feed_err(chunk);
        else
            out_.feed_progress(chunk);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        (stream == Stream::out   ? out_open_
         : stream == Stream::err ? err_open_
                                 : progress_open_) = false;
        close(fd);
    }
}

void Worker::poll_all(std::deque<Worker>& workers, int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<Watch> owners;
    for (Worker& w : workers) {
        if (!w.running()) continue;
        for (auto [open, fd, stream] :
             {std::tuple{w.out_open_, w.proc_.out, Stream::out},
              std::tuple{w.err_open_, w.proc_.err, Stream::err},
              std::tuple{w.progress_open_, w.proc_.progress, Stream::progress}}) {
            if (!open) continue;
            fds.push_back({fd, POLLIN, 0});
            owners.push_back({&w, stream});
        }
    }
    // Let output gather since the last look; a signal (EINTR) ends the pause.
    const auto since = Clock::now() - last_look;
    if (!fds.empty() && since < kGatherInterval) {
        const auto rest =
            std::chrono::duration_cast<std::chrono::nanoseconds>(kGatherInterval - since);
        timespec pause{0, static_cast<long>(rest.count())};
        if (nanosleep(&pause, nullptr) != 0 && errno == EINTR) {
            last_look = Clock::now();
            return;
        }
    }
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    last_look = Clock::now();
    if (ready < 0) return;  // EINTR: a signal to look at
    for (size_t k = 0; k < fds.size(); ++k)
        if (fds[k].revents != 0) owners[k].worker->read_from(owners[k].stream);
}

}  // namespace talvoline
