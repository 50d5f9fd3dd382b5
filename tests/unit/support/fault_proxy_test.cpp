// The fault proxy on its own, in front of an echo server on loopback (a TCP
// port or a Unix socket): it forwards both ways, and cut, hang, slow and
// restore do to a live connection and to new ones what they promise.
#include "tests/support/fault_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/machine_builder.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sends back whatever each connection sends, one thread per connection,
// until destroyed, and keeps all it got.
class EchoServer {
public:
    explicit EchoServer(const std::string& unix_path = "") {
        if (unix_path.empty()) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            socklen_t len = sizeof addr;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
            upstream_ = Upstream::tcp("127.0.0.1", ntohs(addr.sin_port));
        } else {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, unix_path.c_str(), sizeof addr.sun_path - 1);
            EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            upstream_ = Upstream::unix_socket(unix_path);
        }
        EXPECT_EQ(listen(fd_, 16), 0);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;  // shut down
                peers_.emplace_back([this, c] {
                    char buf[4096];
                    for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) {
                        {
                            std::lock_guard<std::mutex> lock(mutex_);
                            received_.append(buf, static_cast<size_t>(n));
                        }
                        if (send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                    }
                    close(c);
                });
            }
        });
    }
    ~EchoServer() {
        shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        close(fd_);
        for (auto& t : peers_) t.join();
    }
    const Upstream& upstream() const { return upstream_; }
    // All it got, once it holds `want` bytes or 2 s passed.
    std::string received(size_t want) const {
        const auto deadline = Clock::now() + milliseconds(2000);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (received_.size() >= want || Clock::now() >= deadline) return received_;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
    }

private:
    mutable std::mutex mutex_;
    std::string received_;
    int fd_ = -1;
    Upstream upstream_;
    std::thread acceptor_;
    std::vector<std::thread> peers_;
};

// A client socket connected to 127.0.0.1:port, or -1 with errno set.
int dial(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

struct Received {
    std::string bytes;
    int error = 0;     // errno of a failed read
    bool end = false;  // the peer ended the connection
};

// Reads from fd until `want` bytes came, the connection ended or failed, or
// `limit` passed.
Received receive(int fd, size_t want, milliseconds limit) {
    Received r;
    const auto deadline = Clock::now() + limit;
    while (r.bytes.size() < want) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            r.error = errno;
            break;
        }
        if (n == 0) {
            r.end = true;
            break;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
    return r;
}

std::string random_bytes(size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// A large message (so that it takes many chunks both ways) echoed whole, on
// two connections at once, to either kind of upstream; and nothing is left
// listening once the proxy is gone.
class ProxyForwarding : public ::testing::TestWithParam<bool> {};

TEST_P(ProxyForwarding, EchoesEveryByteOnEachConnection) {
    TempDir dir;
    EchoServer echo(GetParam() ? (dir.path() / "echo.sock").string() : "");
    uint16_t port = 0;
    {
        FaultProxy proxy(echo.upstream());
        port = proxy.port();
        const std::string message = random_bytes(700 * 1024);
        const int a = dial(port);
        const int b = dial(port);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // The reader runs beside the writer: the message is larger than
        // what the sockets buffer.
        Received ra, rb;
        std::thread read_a([&] { ra = receive(a, message.size(), milliseconds(10000)); });
        std::thread read_b([&] { rb = receive(b, 5, milliseconds(10000)); });
        ASSERT_EQ(send(b, "hello", 5, MSG_NOSIGNAL), 5);
        ASSERT_EQ(send(a, message.data(), message.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(message.size()));
        read_a.join();
        read_b.join();
        EXPECT_TRUE(ra.bytes == message) << ra.bytes.size() << " of " << message.size();
        EXPECT_EQ(rb.bytes, "hello");
        EXPECT_EQ(proxy.accepted(), 2);
        // Counted just after the bytes went, so maybe a moment after they came.
        const auto deadline = Clock::now() + milliseconds(2000);
        while (proxy.forwarded() < 2 * (message.size() + 5) && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_EQ(proxy.forwarded(), 2 * (message.size() + 5));
        // The client's end reaches the server, whose end comes back.
        shutdown(a, SHUT_WR);
        EXPECT_TRUE(receive(a, 1, milliseconds(5000)).end);
        close(a);
        close(b);
    }
    EXPECT_EQ(dial(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

INSTANTIATE_TEST_SUITE_P(Upstreams, ProxyForwarding, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "unix" : "tcp"; });

TEST(FaultProxyCut, ResetsEveryConnectionRefusesNewOnesAndRestoresOnTheSamePort) {
    EchoServer echo;
    FaultProxy proxy(echo.upstream());
    const int a = dial(proxy.port());
    ASSERT_GE(a, 0);
    ASSERT_EQ(send(a, "ab", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(receive(a, 2, milliseconds(5000)).bytes, "ab");

    proxy.cut();
    const Received cut = receive(a, 1, milliseconds(5000));
    EXPECT_EQ(cut.error, ECONNRESET) << "end " << cut.end << ", bytes " << cut.bytes.size();
    EXPECT_EQ(proxy.reset(), 1);
    EXPECT_EQ(dial(proxy.port()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(a);

    proxy.restore();
    const int b = dial(proxy.port());
    ASSERT_GE(b, 0);
    ASSERT_EQ(send(b, "cd", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(receive(b, 2, milliseconds(5000)).bytes, "cd");
    close(b);
}

// A hang is silence, not an error: the live connection and a new one stay
// open and get nothing back, and what they sent arrives once restored.
TEST(FaultProxyHang, HoldsEverythingWithoutAResetUntilRestored) {
    EchoServer echo;
    FaultProxy proxy(echo.upstream());
    const int a = dial(proxy.port());
    ASSERT_GE(a, 0);
    ASSERT_EQ(send(a, "1", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(receive(a, 1, milliseconds(5000)).bytes, "1");

    proxy.hang();
    ASSERT_EQ(send(a, "2", 1, MSG_NOSIGNAL), 1);
    const int b = dial(proxy.port());
    ASSERT_GE(b, 0) << strerror(errno);
    ASSERT_EQ(send(b, "3", 1, MSG_NOSIGNAL), 1);
    for (int fd : {a, b}) {
        const Received held = receive(fd, 1, milliseconds(400));
        EXPECT_EQ(held.bytes, "");
        EXPECT_EQ(held.error, 0);
        EXPECT_FALSE(held.end);
    }
    EXPECT_EQ(proxy.reset(), 0);

    proxy.restore();
    EXPECT_EQ(receive(a, 1, milliseconds(5000)).bytes, "2");
    EXPECT_EQ(receive(b, 1, milliseconds(5000)).bytes, "3");
    EXPECT_EQ(proxy.accepted(), 2);
    close(a);
    close(b);
}

// Slow delays each way by the delay given; restore makes it quick again,
// chunks already waiting included.
TEST(FaultProxySlow, DelaysEachChunkAndRestoreEndsTheDelay) {
    EchoServer echo;
    FaultProxy proxy(echo.upstream());
    const int a = dial(proxy.port());
    ASSERT_GE(a, 0);
    constexpr int kDelayMs = 250;
    proxy.slow(kDelayMs);
    auto t0 = Clock::now();
    ASSERT_EQ(send(a, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(receive(a, 1, milliseconds(5000)).bytes, "x");
    EXPECT_GE(Clock::now() - t0, milliseconds(2 * kDelayMs - 20));  // there and back

    proxy.slow(60000);
    ASSERT_EQ(send(a, "y", 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(milliseconds(100));  // "y" waits in the proxy now
    t0 = Clock::now();
    proxy.restore();
    EXPECT_EQ(receive(a, 1, milliseconds(5000)).bytes, "y");
    EXPECT_LT(Clock::now() - t0, milliseconds(2000));
    close(a);
}

// A fault that waits for what the client sends: the chunk with the n-th
// occurrence (any case) reaches the server, its answer does not come back.
TEST(FaultProxyPattern, BreaksTheWayJustAfterTheNthChunkHoldingThePattern) {
    EchoServer echo;
    FaultProxy proxy(echo.upstream());
    const int a = dial(proxy.port());
    ASSERT_GE(a, 0);
    proxy.watch("commit");
    proxy.fault_after(FaultProxy::Mode::hang, 2);
    for (std::string sent : {"begin; COMMIT", "select 1"}) {
        ASSERT_EQ(send(a, sent.data(), sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(sent.size()));
        EXPECT_EQ(receive(a, sent.size(), milliseconds(5000)).bytes, sent);
    }
    EXPECT_FALSE(proxy.fired());
    ASSERT_EQ(send(a, "Commit", 6, MSG_NOSIGNAL), 6);
    const Received lost = receive(a, 6, milliseconds(400));
    EXPECT_EQ(lost.bytes, "");
    EXPECT_EQ(lost.error, 0);
    EXPECT_TRUE(proxy.fired());
    EXPECT_EQ(proxy.matches(), 2);
    EXPECT_EQ(proxy.mode(), FaultProxy::Mode::hang);
    EXPECT_EQ(echo.received(27), "begin; COMMITselect 1Commit");
    proxy.restore();
    EXPECT_EQ(receive(a, 6, milliseconds(5000)).bytes, "Commit");

    // A cut: the server has the chunk, the client a reset instead of the answer.
    proxy.watch("end");
    proxy.fault_after(FaultProxy::Mode::cut, 1);
    ASSERT_EQ(send(a, "the end", 7, MSG_NOSIGNAL), 7);
    EXPECT_EQ(receive(a, 7, milliseconds(5000)).error, ECONNRESET);
    EXPECT_TRUE(proxy.fired());
    EXPECT_EQ(echo.received(34), "begin; COMMITselect 1Committhe end");
    close(a);
}

// An upstream that is not there: each connection is reset at once.
TEST(FaultProxyUpstream, AConnectionTheUpstreamRefusesIsReset) {
    TempDir dir;
    FaultProxy proxy(Upstream::unix_socket((dir.path() / "nobody.sock").string()));
    const int a = dial(proxy.port());
    ASSERT_GE(a, 0);
    const Received r = receive(a, 1, milliseconds(5000));
    EXPECT_TRUE(r.error == ECONNRESET || r.end) << r.error;
    EXPECT_EQ(proxy.accepted(), 1);
    close(a);
}

}  // namespace
}  // namespace testsupport
