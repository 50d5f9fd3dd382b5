// The messages of the PCI proxy protocol: what a virtual machine's proxy
// function sends the device server over its UNIX stream socket, and the reply.
//
// Every message is a 16-byte header (int32 command, 4 bytes of padding,
// uint64 size of the data that follows) and `size` bytes of data; file
// descriptors travel with the header (SCM_RIGHTS). Values are in host byte
// order. The sender waits for the reply of each request before it sends the
// next.
//
//   cmd  name          data (bytes)                                   reply
//   0    sync sysmem   guest memory regions (192), one fd per region  none
//   1    ret           u64 (8)                                        (the reply)
//   2    config write  u32 offset, u32 value, i32 length (12)         ret 0
//   3    config read   the same layout (12)                           ret value
//   4    BAR write     u64 address, u64 value, u32 size, u8 memory,   ret 0
//                      3 bytes padding (24)
//   5    BAR read      the same layout (24)                           ret value
//   6    set irqfd     none (0), two eventfds                         none
//   7    device reset  none (0)                                       ret 0
//
// BAR addresses are guest-physical addresses for memory and port numbers
// for I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vmproxy {

enum Command : int32_t {
    kSyncSysmem = 0,
    kRet = 1,
    kConfigWrite = 2,
    kConfigRead = 3,
    kBarWrite = 4,
    kBarRead = 5,
    kSetIrqfd = 6,
    kDeviceReset = 7,
};

constexpr size_t kHeaderSize = 16;
constexpr size_t kConfigSize = 12;
constexpr size_t kBarSize = 24;
constexpr size_t kSysmemSize = 192;
constexpr size_t kMaxData = kSysmemSize;  // the largest data any known command carries
constexpr int kMaxFds = 8;

struct ConfigAccess {
    uint32_t offset;
    uint32_t value;
    int32_t length;
};

struct BarAccess {
    uint64_t address;
    uint64_t value;
    uint32_t size;
    bool memory;
};

struct Message {
    int32_t command = 0;
    uint64_t size = 0;
    unsigned char data[kMaxData] = {};
    int fds = 0;  // file descriptors that came with it (closed by read_message)

    ConfigAccess config() const;
    BarAccess bar() const;
};

enum class ReadResult { Message, Closed, Bad };

// Reads one whole message from `fd`; the file descriptors that came with it
// are closed (the server needs none of them). Bad: an unknown command, a
// size other than the command's, a short or failed read; `error` then says
// which, in words.
ReadResult read_message(int fd, Message& m, std::string& error);

// Sends the reply with `value`; false when the socket refused it.
bool send_ret(int fd, uint64_t value);

// The name of a command for messages ("config read"), "command N" when unknown.
std::string command_name(int32_t command);

}  // namespace vmproxy
