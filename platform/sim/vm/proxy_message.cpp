/*
 * Receives and sends the messages of the proxy socket: a fixed header with command and size,
 * followed by the data. read_message() takes the header together with any file descriptors, closes
 * those at once, checks the size against the command and only then reads the data.
 * Message::config() and bar() pick the fields out of that data, and send_ret() builds the reply.
 * Short reads, short sends and interrupted calls are continued until the whole piece is through.
 */
#include "platform/sim/vm/proxy_message.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace vmproxy {
namespace {

// The data size a command must carry; -1 for an unknown one.
long expected_size(int32_t command) {
    switch (command) {
        case kSyncSysmem:
            return kSysmemSize;
        case kConfigWrite:
        case kConfigRead:
            return kConfigSize;
        case kBarWrite:
        case kBarRead:
            return kBarSize;
        case kSetIrqfd:
        case kDeviceReset:
            return 0;
        // A reply has a valid size here and so passes read_message(); refusing it as a request is
        // left to the caller.
        case kRet:
            return sizeof(uint64_t);
        default:
            return -1;
    }
}

// Copies the bytes because data + at need not be aligned for T. The value is taken in the host's
// byte order.
template <typename T>
T field(const unsigned char* data, size_t at) {
    T v;
    std::memcpy(&v, data + at, sizeof v);
    return v;
}

// Reads exactly `n` bytes; false at end of file or on an error.
bool read_all(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void close_fds(msghdr& mh, int& count) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the control header, so that is taken off first: two descriptors leave
        // 8 bytes, and 8 / 4 = 2.
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
            ++count;
        }
    }
}

}  // namespace

std::string command_name(int32_t command) {
    switch (command) {
        case kSyncSysmem:
            return "sync sysmem";
        case kRet:
            return "ret";
        case kConfigWrite:
            return "config write";
        case kConfigRead:
            return "config read";
        case kBarWrite:
            return "BAR write";
        case kBarRead:
            return "BAR read";
        case kSetIrqfd:
            return "set irqfd";
        case kDeviceReset:
            return "device reset";
        default:
            return "command " + std::to_string(command);
    }
}

ConfigAccess Message::config() const {
    return {field<uint32_t>(data, 0), field<uint32_t>(data, 4), field<int32_t>(data, 8)};
}

// The address is at byte 0, the value at 8, the size at 16 and the memory flag at 20. The message
// must have been read as a BAR command, whose size was checked, for these bytes to be filled.
BarAccess Message::bar() const {
    return {field<uint64_t>(data, 0), field<uint64_t>(data, 8), field<uint32_t>(data, 16),
            data[20] != 0};
}

ReadResult read_message(int fd, Message& m, std::string& error) {
    unsigned char header[kHeaderSize];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    // Covers the header alone, so the data stays in the socket until its size has been checked.
    iovec iov{header, sizeof header};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t got;
    // Close-on-exec is set as the descriptors arrive, so a program started by another thread in
    // between cannot inherit them.
    do got = ::recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    m.fds = 0;
    // Done before the checks below, so that a message they refuse leaks no descriptor.
    if (got > 0) close_fds(mh, m.fds);
    // An end of file before the first header byte is an orderly close; once part of a message has
    // come, it is an error.
    if (got == 0) return ReadResult::Closed;
    if (got < 0) {
        error = std::string("cannot read the socket: ") + std::strerror(errno);
        return ReadResult::Bad;
    }
    if (mh.msg_flags & MSG_CTRUNC) {
        error = "more file descriptors than " + std::to_string(kMaxFds) + " came with a message";
        return ReadResult::Bad;
    }
    // A stream socket may deliver fewer bytes than asked for, so the rest of the header is read
    // here.
    if (static_cast<size_t>(got) < kHeaderSize &&
        !read_all(fd, header + got, kHeaderSize - static_cast<size_t>(got))) {
        error = "the socket closed inside a message header";
        return ReadResult::Bad;
    }
    m.command = field<int32_t>(header, 0);
    m.size = field<uint64_t>(header, 8);
    long want = expected_size(m.command);
    if (want < 0) {
        error = "unknown " + command_name(m.command) + " (size " + std::to_string(m.size) + ")";
        return ReadResult::Bad;
    }
    // The size must match exactly, so the length of the read into m.data comes from the table of
    // commands and not from the sender.
    if (m.size != static_cast<uint64_t>(want)) {
        error = command_name(m.command) + " with " + std::to_string(m.size) +
                " bytes of data, not " + std::to_string(want);
        return ReadResult::Bad;
    }
    if (m.size > 0 && !read_all(fd, m.data, m.size)) {
        error = "the socket closed inside a " + command_name(m.command) + " message";
        return ReadResult::Bad;
    }
    return ReadResult::Message;
}

bool send_ret(int fd, uint64_t value) {
    // Zeroed so that the gap between the 4-byte command and the size at byte 8 goes out as zeros.
    unsigned char out[kHeaderSize + sizeof value] = {};
    int32_t command = kRet;
    uint64_t size = sizeof value;
    std::memcpy(out, &command, sizeof command);
    std::memcpy(out + 8, &size, sizeof size);
    std::memcpy(out + kHeaderSize, &value, sizeof value);
    size_t done = 0;
    while (done < sizeof out) {
        // With MSG_NOSIGNAL a peer that has gone away makes send fail, and this function return
        // false, instead of raising SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd, out + done, sizeof out - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace vmproxy
