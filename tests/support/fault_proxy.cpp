// The fault proxy's thread: one poll loop over the listening socket, the
// wake-up eventfd and both ends of every connection. Each direction of a
// connection keeps a queue of the chunks read and not yet written, each with
// the moment it may go (now, or D ms later while slow).
#include "tests/support/fault_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBacklog = 64;
constexpr size_t kChunkBytes = 64 * 1024;
// Bytes a direction holds before the proxy stops reading its source.
constexpr size_t kMaxQueued = 1024 * 1024;
// How long a call waits for the thread, and a rebind for its port.
constexpr auto kApplyTimeout = std::chrono::seconds(5);
constexpr auto kRebindTimeout = std::chrono::seconds(2);
// The longest poll, so that the loop looks round now and then whatever happens.
constexpr int kMaxPollMs = 1000;

// Closes `fd` so that its peer sees a reset (TCP) or an end (Unix socket).
void close_with_reset(int fd) {
    if (fd < 0) return;
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

int listen_on(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, kBacklog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected, non-blocking socket to `up`, or -1.
int connect_upstream(const Upstream& up) {
    int fd = -1;
    int rc = -1;
    if (!up.unix_path.empty()) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (up.unix_path.size() >= sizeof addr.sun_path) return -1;
        std::memcpy(addr.sun_path, up.unix_path.c_str(), up.unix_path.size() + 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(up.port);
        if (inet_pton(AF_INET, up.host.c_str(), &addr.sin_addr) != 1) return -1;
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Chunk {
    Clock::time_point due;
    std::string bytes;
    size_t sent = 0;
    int matches_through = 0;  // the watched pattern's count once this chunk is sent
};

int occurrences(const std::string& bytes, const std::string& lower_pattern) {
    if (lower_pattern.empty()) return 0;
    std::string lower(bytes);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    int n = 0;
    for (size_t at = lower.find(lower_pattern); at != std::string::npos;
         at = lower.find(lower_pattern, at + lower_pattern.size()))
        ++n;
    return n;
}

// One direction of a connection: what was read from `from` and waits for `to`.
struct Direction {
    std::deque<Chunk> queue;
    size_t queued = 0;
    bool eof = false;   // `from` has ended
    bool shut = false;  // and everything went on, `to` was shut for writing

    bool due(Clock::time_point now) const { return !queue.empty() && queue.front().due <= now; }
};

struct Connection {
    int client = -1;
    int server = -1;
    Direction up;    // client to server
    Direction down;  // server to client
    bool dead = false;
};

}  // namespace

struct FaultProxy::Loop {
    int listener = -1;
    std::vector<Connection> connections;
};

FaultProxy::FaultProxy(Upstream upstream) : upstream_(std::move(upstream)), loop_(new Loop) {
    loop_->listener = listen_on(0);
    if (loop_->listener < 0) {
        delete loop_;
        throw std::runtime_error(std::string("fault proxy: cannot listen: ") + strerror(errno));
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(loop_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        close(loop_->listener);
        delete loop_;
        throw std::runtime_error("fault proxy: no eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    for (auto& c : loop_->connections) {
        close(c.client);
        close(c.server);
    }
    if (loop_->listener >= 0) close(loop_->listener);
    close(wake_fd_);
    delete loop_;
}

void FaultProxy::cut() {
    apply(Mode::cut, 0);
}

void FaultProxy::hang() {
    apply(Mode::hang, 0);
}

void FaultProxy::slow(int delay_ms) {
    apply(Mode::slow, delay_ms);
}

void FaultProxy::restore() {
    apply(Mode::forward, 0);
}

FaultProxy::Mode FaultProxy::mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

int FaultProxy::accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

int FaultProxy::reset() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reset_;
}

void FaultProxy::watch(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(mutex_);
    pattern_ = pattern;
    for (auto& ch : pattern_) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    matches_ = matches_sent_ = 0;
}

int FaultProxy::matches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return matches_sent_;
}

void FaultProxy::fault_after(Mode mode, int n) {
    if (mode != Mode::cut && mode != Mode::hang)
        throw std::invalid_argument("fault proxy: only cut or hang wait for a pattern");
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fired_ = false;
        now = matches_sent_ >= n;
        if (!now) {
            armed_ = mode;
            armed_at_ = n;
        }
    }
    if (now) {
        apply(mode, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        fired_ = true;
    }
}

bool FaultProxy::fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
}

uint64_t FaultProxy::forwarded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forwarded_;
}

void FaultProxy::apply(Mode mode, int delay_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = mode;
    wanted_delay_ms_ = delay_ms;
    const uint64_t request = ++requests_;
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    if (!applied_.wait_for(lock, kApplyTimeout, [&] { return done_ >= request; }))
        throw std::runtime_error("fault proxy: the thread did not answer");
    if (!error_.empty()) {
        std::string why;
        why.swap(error_);
        throw std::runtime_error(why);
    }
}

namespace {

// Moves what is due from the direction's queue to `to`, stopping after a
// chunk that takes the watched count to `stop_at` (0: no stop); false on an
// error. `sent_through`: the count of the last chunk sent.
bool flush(Direction& d, int to, Clock::time_point now, uint64_t& forwarded, int stop_at,
           int& sent_through) {
    while (d.due(now)) {
        Chunk& c = d.queue.front();
        const ssize_t n = send(to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.sent += static_cast<size_t>(n);
        d.queued -= static_cast<size_t>(n);
        forwarded += static_cast<uint64_t>(n);
        if (c.sent < c.bytes.size()) continue;
        sent_through = std::max(sent_through, c.matches_through);
        d.queue.pop_front();
        if (stop_at > 0 && sent_through >= stop_at) break;
    }
    return true;
}

// Reads a chunk of `from` into the direction; false on an error. `count`:
// the watched pattern's count so far, raised by this chunk's occurrences.
bool fill(Direction& d, int from, Clock::time_point due, const std::string& pattern, int& count) {
    char buf[kChunkBytes];
    const ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n > 0) {
        std::string bytes(buf, static_cast<size_t>(n));
        count += occurrences(bytes, pattern);
        d.queue.push_back({due, std::move(bytes), 0, count});
        d.queued += static_cast<size_t>(n);
    } else if (n == 0) {
        d.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
    }
    return true;
}

short events_of(const Direction& in, const Direction& out, Clock::time_point now) {
    short events = 0;
    if (!in.eof && in.queued < kMaxQueued) events |= POLLIN;
    if (out.due(now)) events |= POLLOUT;
    return events;
}

}  // namespace

void FaultProxy::run() {
    Loop& loop = *loop_;
    std::vector<pollfd> fds;
    // Enters `wanted`, the mutex held: a cut resets every connection and
    // closes the port, leaving it listens there again.
    auto switch_to = [&](Mode wanted, int delay_ms) {
        const auto now = Clock::now();
        if (wanted == Mode::cut) {
            // The server gets what was sent to it, then the end; the client a
            // reset.
            for (auto& c : loop.connections) {
                close_with_reset(c.client);
                close(c.server);
                ++reset_;
            }
            loop.connections.clear();
            if (loop.listener >= 0) close(loop.listener);
            loop.listener = -1;
        } else if (loop.listener < 0) {
            // The same port again, so that the clients' address stays right.
            const auto give_up = Clock::now() + kRebindTimeout;
            while ((loop.listener = listen_on(port_)) < 0 && Clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (loop.listener < 0)
                error_ = "fault proxy: cannot listen on port " + std::to_string(port_) +
                         " again: " + strerror(errno);
        }
        if (wanted == Mode::forward || wanted == Mode::hang)
            for (auto& c : loop.connections)
                for (Direction* d : {&c.up, &c.down})
                    for (auto& chunk : d->queue) chunk.due = std::min(chunk.due, now);
        mode_ = wanted;
        delay_ms_ = delay_ms;
    };
    for (;;) {
        Mode mode;
        int delay_ms;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            if (armed_ != Mode::forward && matches_sent_ >= armed_at_) {
                switch_to(armed_, 0);  // reached while the loop did not look for it
                armed_ = Mode::forward;
                fired_ = true;
            }
            mode = mode_;
            delay_ms = delay_ms_;
        }
        const auto now = Clock::now();
        const bool moving = mode != Mode::hang;
        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        fds.push_back({loop.listener, POLLIN, 0});  // -1 while cut: ignored
        int timeout = kMaxPollMs;
        for (const auto& c : loop.connections) {
            fds.push_back({moving ? c.client : -1, events_of(c.up, c.down, now), 0});
            fds.push_back({moving ? c.server : -1, events_of(c.down, c.up, now), 0});
            if (!moving) continue;
            for (const Direction* d : {&c.up, &c.down})
                if (!d->queue.empty() && d->queue.front().due > now)
                    timeout = std::min<int>(
                        timeout, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                      d->queue.front().due - now)
                                                      .count()));
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;

        if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void)!read(wake_fd_, &count, sizeof count);
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            if (done_ < requests_) {
                switch_to(wanted_, wanted_delay_ms_);
                done_ = requests_;
            }
            applied_.notify_all();
            continue;  // the new mode's poll set
        }

        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int client =
                    accept4(loop.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0) break;
                const int server = connect_upstream(upstream_);
                std::lock_guard<std::mutex> lock(mutex_);
                ++accepted_;
                if (server < 0) {
                    close_with_reset(client);
                    continue;
                }
                Connection c;
                c.client = client;
                c.server = server;
                loop.connections.push_back(std::move(c));
            }
        }

        if (!moving) continue;
        // What to watch for, as the test has it now that data may have come.
        std::string pattern;
        int count, sent, stop_at;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pattern = pattern_;
            count = matches_;
            sent = matches_sent_;
            stop_at = armed_ == Mode::forward ? 0 : armed_at_;
        }
        const auto after = Clock::now();
        const auto due = after + std::chrono::milliseconds(mode == Mode::slow ? delay_ms : 0);
        uint64_t forwarded = 0;
        // Only the connections the poll set held: those accepted now come next time.
        const size_t polled = (fds.size() - 2) / 2;
        bool fire = false;
        for (size_t i = 0; i < polled; ++i) {
            Connection& c = loop.connections[i];
            const short client_events = fds[2 + 2 * i].revents;
            const short server_events = fds[3 + 2 * i].revents;
            int answers = 0;  // a server's data holds no watched client pattern
            if ((client_events & (POLLIN | POLLHUP | POLLERR)) &&
                !fill(c.up, c.client, due, pattern, count))
                c.dead = true;
            if ((server_events & (POLLIN | POLLHUP | POLLERR)) &&
                !fill(c.down, c.server, due, "", answers))
                c.dead = true;
            if (!c.dead && !flush(c.up, c.server, after, forwarded, stop_at, sent)) c.dead = true;
            if (stop_at > 0 && sent >= stop_at) {
                fire = true;  // before any answer to it goes back
                break;
            }
            if (!c.dead && !flush(c.down, c.client, after, forwarded, 0, answers)) c.dead = true;
            for (auto [d, to] : {std::pair{&c.up, c.server}, std::pair{&c.down, c.client}})
                if (d->eof && d->queue.empty() && !d->shut) {
                    shutdown(to, SHUT_WR);
                    d->shut = true;
                }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            forwarded_ += forwarded;
            if (pattern == pattern_) {  // else watch() started a new count meanwhile
                matches_ = count;
                matches_sent_ = sent;
            }
            if (fire && armed_ != Mode::forward) {
                switch_to(armed_, 0);
                armed_ = Mode::forward;
                fired_ = true;
                continue;
            }
        }
        // A reset on one side is passed on to the other; a connection both
        // sides ended is closed.
        auto gone = [](Connection& c) {
            if (c.dead) {
                close_with_reset(c.client);
                close_with_reset(c.server);
                return true;
            }
            if (c.up.shut && c.down.shut) {
                close(c.client);
                close(c.server);
                return true;
            }
            return false;
        };
        loop.connections.erase(
            std::remove_if(loop.connections.begin(), loop.connections.end(), gone),
            loop.connections.end());
    }
}

}  // namespace testsupport
