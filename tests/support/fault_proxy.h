// A TCP proxy on loopback for tests of programs that talk to a server: it
// listens on an ephemeral port of 127.0.0.1 and forwards every connection to
// an upstream address (a Unix socket or a TCP port), and the test breaks the
// way in between at any moment:
//   cut      every connection reset (RST to the client; the server gets
//            what reached the proxy, then the end), new ones refused
//   hang     connections stay open and new ones are accepted, but nothing
//            moves either way (no reset, no end: a silent network)
//   slow     each chunk read is delivered D ms later
//   restore  plain forwarding again (what a hang held back flows on)
// A fault may also wait for what the clients send: watch() counts the
// chunks from clients that hold a pattern, and fault_after() breaks the way
// the moment the n-th of them has reached the server, before any answer to
// it comes back (an answer lost on the way, say that of a COMMIT).
// The proxy runs as a thread of the test process; each call returns once the
// thread has applied it, and the destructor ends the thread and closes every
// socket, so nothing of it outlives its test.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// Where the proxy forwards to: a Unix socket path, or host and port.
struct Upstream {
    std::string unix_path;
    std::string host;  // an IPv4 address, with unix_path empty
    uint16_t port = 0;

    static Upstream unix_socket(const std::string& path) { return {path, "", 0}; }
    static Upstream tcp(const std::string& host, uint16_t port) { return {"", host, port}; }
};

class FaultProxy {
public:
    enum class Mode { forward, cut, hang, slow };

    // Listens at once; throws std::runtime_error when it cannot.
    explicit FaultProxy(Upstream upstream);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    uint16_t port() const { return port_; }

    void cut();
    void hang();
    void slow(int delay_ms);
    void restore();
    Mode mode() const;

    // Counts, from now, the pattern's occurrences (any case) in what clients
    // send, each inside one chunk read (a pattern cut by a chunk boundary is
    // not seen; the short statements of a database client never are).
    void watch(const std::string& pattern);
    int matches() const;
    // Applies cut or hang once the n-th occurrence since watch() has gone to
    // the server (at once when it has already); fired() tells whether it did.
    void fault_after(Mode mode, int n);
    bool fired() const;

    // Connections accepted so far, and those reset by cut().
    int accepted() const;
    int reset() const;
    // Bytes delivered so far, both ways together.
    uint64_t forwarded() const;

private:
    struct Loop;

    void apply(Mode mode, int delay_ms);
    void run();

    Upstream upstream_;
    uint16_t port_ = 0;
    int wake_fd_ = -1;  // eventfd the calls wake the thread with
    Loop* loop_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable applied_;
    Mode mode_ = Mode::forward;  // what the thread runs by
    int delay_ms_ = 0;
    Mode wanted_ = Mode::forward;  // what the last call asked for
    int wanted_delay_ms_ = 0;
    uint64_t requests_ = 0;  // calls made, and those the thread has applied
    uint64_t done_ = 0;
    std::string error_;  // why the last call could not be applied
    bool stopping_ = false;
    std::string pattern_;  // lower case; empty: none watched
    int matches_ = 0;      // occurrences read from clients, and those sent on
    int matches_sent_ = 0;
    Mode armed_ = Mode::forward;  // forward: nothing armed
    int armed_at_ = 0;
    bool fired_ = false;
    int accepted_ = 0;
    int reset_ = 0;
    uint64_t forwarded_ = 0;

    std::thread thread_;
};

}  // namespace testsupport
