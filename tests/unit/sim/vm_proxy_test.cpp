// The device server's message handling: one simulated adapter behind a socket
// pair, the test playing QEMU's part.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/vm/proxy_function.h"
#include "tests/support/machine_builder.h"

namespace {

using testsupport::AdapterSpec;
using vmproxy::ProxyFunction;

// One adapter at 00:04.0 with a register file and an I/O window, served to
// the test's end of a socket pair.
class ProxyRig {
public:
    // The machine is built first because the function is given references to it and to its only
    // adapter. Both ends of the socket pair stay in this process, and no second thread is needed:
    // a test writes a message, calls serve and then collects the reply.
    ProxyRig() {
        AdapterSpec a = testsupport::adapter_at(0, 4, 0);
        a.bars = {"mem32", "io"};
        a.eeprom_size = 256;
        auto path = testsupport::write_machine(dir_.path(), {}, {a});
        machine_ = std::make_unique<sim::Machine>(sim::MachineFile::load(path.string()),
                                                  (dir_ / "trace.txt").string());
        function_ = std::make_unique<ProxyFunction>(*machine_, *machine_->adapters()[0]);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    }
    ~ProxyRig() {
        close(sv_[0]);
        // After hang_up the test's end is already closed and marked -1; closing the old number
        // again could hit a descriptor opened since.
        if (sv_[1] >= 0) close(sv_[1]);
    }

    // Sends a header declaring `size` and then `data` (which may be shorter).
    void send(int32_t cmd, uint64_t size, const std::vector<unsigned char>& data = {}) {
        // The header is 16 bytes: the command in bytes 0 to 3, zero padding in 4 to 7 and the data
        // size in 8 to 15. Header and data go out in one write, small enough for the socket buffer
        // to hold until serve reads them.
        std::vector<unsigned char> out(16);
        std::memcpy(out.data(), &cmd, 4);
        std::memcpy(out.data() + 8, &size, 8);
        out.insert(out.end(), data.begin(), data.end());
        ASSERT_EQ(::write(sv_[1], out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }
    void hang_up() {
        close(sv_[1]);
        sv_[1] = -1;
    }
    ProxyFunction::Result serve(std::string& error) { return function_->serve(sv_[0], error); }
    // The value of the RET that must be waiting, or a failure.
    uint64_t reply() {
        unsigned char in[24];
        // serve has returned by now, so its answer must already be in the buffer. MSG_DONTWAIT
        // turns a missing reply into a failure instead of a hang. The 24 bytes are a 16-byte
        // header and an 8-byte value.
        EXPECT_EQ(recv(sv_[1], in, sizeof in, MSG_DONTWAIT), 24) << "no reply waiting";
        int32_t cmd;
        uint64_t size, value;
        std::memcpy(&cmd, in, 4);
        std::memcpy(&size, in + 8, 8);
        std::memcpy(&value, in + 16, 8);
        EXPECT_EQ(cmd, vmproxy::kRet);
        EXPECT_EQ(size, 8u);
        return value;
    }
    bool reply_waiting() {
        unsigned char c;
        // MSG_PEEK leaves the byte in the socket, so a later reply() still finds the whole
        // message.
        return recv(sv_[1], &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
    }
    // One request that must be served and answered.
    uint64_t request(int32_t cmd, const std::vector<unsigned char>& data) {
        send(cmd, data.size(), data);
        std::string error;
        EXPECT_EQ(serve(error), ProxyFunction::Result::Served) << error;
        return reply();
    }
    uint64_t cfg(int32_t cmd, uint32_t off, uint32_t value, int32_t len) {
        // Config data is offset, value and length, 4 bytes each. Writing C0h to offset 15h as one
        // byte sends 15 00 00 00, C0 00 00 00, 01 00 00 00.
        std::vector<unsigned char> d(12);
        std::memcpy(d.data(), &off, 4);
        std::memcpy(d.data() + 4, &value, 4);
        std::memcpy(d.data() + 8, &len, 4);
        return request(cmd, d);
    }
    uint64_t cfg_read(uint32_t off, int32_t len) { return cfg(vmproxy::kConfigRead, off, 0, len); }
    void cfg_write(uint32_t off, uint32_t value, int32_t len) {
        // A config write is answered too, with the value 0, and that reply must be taken off the
        // socket or the next read would receive it.
        EXPECT_EQ(cfg(vmproxy::kConfigWrite, off, value, len), 0u);
    }
    // The 24 bytes are the address at 0, the value at 8, the access size at 16 and the memory flag
    // at 20, with three zero bytes of padding. It is static so that the table of bad messages can
    // use it without a rig.
    static std::vector<unsigned char> bar_data(uint64_t addr, uint64_t value, uint32_t size,
                                               bool memory) {
        std::vector<unsigned char> d(24);
        std::memcpy(d.data(), &addr, 8);
        std::memcpy(d.data() + 8, &value, 8);
        std::memcpy(d.data() + 16, &size, 4);
        d[20] = memory;
        return d;
    }
    uint64_t bar_read(uint64_t addr, uint32_t size, bool memory) {
        return request(vmproxy::kBarRead, bar_data(addr, 0, size, memory));
    }
    void bar_write(uint64_t addr, uint64_t value, uint32_t size, bool memory) {
        EXPECT_EQ(request(vmproxy::kBarWrite, bar_data(addr, value, size, memory)), 0u);
    }
    std::string trace() { return testsupport::read_text(dir_ / "trace.txt"); }

private:
    // Members are destroyed in reverse order: the function goes before the machine it refers to,
    // and the machine before the directory holding its files.
    testsupport::TempDir dir_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<ProxyFunction> function_;
    int sv_[2] = {-1, -1};
};

TEST(VmProxy, BadMessagesEndTheServingWithTheirReasonAndNoReply) {
    const std::vector<unsigned char> twelve(12), short_data(5);
    struct Case {
        const char* what;
        int32_t cmd;
        uint64_t size;
        std::vector<unsigned char> data;
        bool hang_up;
        const char* error;
    };
    // The size is what the header declares, the data what is really sent. "huge size" declares
    // 2^40 bytes, sends none and keeps the socket open, so serve must refuse it from the header
    // alone; waiting for the data would hang the test.
    const Case cases[] = {
        {"unknown command", 9, 0, {}, false, "unknown command 9 (size 0)"},
        {"negative command", -1, 4, {1, 2, 3, 4}, false, "unknown command -1 (size 4)"},
        {"config read too long", vmproxy::kConfigRead, 16, std::vector<unsigned char>(16), false,
         "config read with 16 bytes of data, not 12"},
        {"BAR write too short", vmproxy::kBarWrite, 12, twelve, false,
         "BAR write with 12 bytes of data, not 24"},
        {"reset with data", vmproxy::kDeviceReset, 8, std::vector<unsigned char>(8), false,
         "device reset with 8 bytes of data, not 0"},
        {"huge size",
         vmproxy::kSyncSysmem,
         uint64_t{1} << 40,
         {},
         false,
         "sync sysmem with 1099511627776 bytes of data, not 192"},
        {"a reply sent to the device", vmproxy::kRet, 8, std::vector<unsigned char>(8), false,
         "unexpected ret"},
        {"config access of 3 bytes",
         vmproxy::kConfigRead,
         12,
         {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0},
         false,
         "config read of a width the bus does not have"},
        {"BAR access of 16 bytes", vmproxy::kBarRead, 24,
         ProxyRig::bar_data(0xFEB00000, 0, 16, true), false,
         "BAR read of a width the bus does not have"},
        {"end inside the data", vmproxy::kConfigWrite, 12, short_data, true,
         "the socket closed inside a config write message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own rig, so bytes left unread by a refused message cannot be taken
        // for the next header.
        ProxyRig rig;
        rig.send(c.cmd, c.size, c.data);
        if (c.hang_up) rig.hang_up();
        std::string error;
        EXPECT_EQ(rig.serve(error), ProxyFunction::Result::Bad);
        EXPECT_EQ(error, c.error);
        // After a hang-up the test has no open end left to look for a reply on.
        if (!c.hang_up) {
            EXPECT_FALSE(rig.reply_waiting());
        }
    }
}

// What counts is where the stream stops: with 12 bytes still owed after a header it is Bad, while
// before the first byte of a message it is an orderly Closed.
TEST(VmProxy, HeaderCutShortIsBadAndAHangUpBetweenMessagesIsAnEnd) {
    {
        ProxyRig rig;
        rig.send(vmproxy::kConfigRead, 12);  // the header only
        rig.hang_up();
        std::string error;
        EXPECT_EQ(rig.serve(error), ProxyFunction::Result::Bad);
        EXPECT_EQ(error, "the socket closed inside a config read message");
    }
    ProxyRig rig;
    rig.hang_up();
    std::string error;
    EXPECT_EQ(rig.serve(error), ProxyFunction::Result::Closed);
}

// The steps follow a boot and depend on each other: sizing overwrites the BARs, the assignment
// replaces the sizing values, decoding is then switched on, and the reset at the end undoes it
// all.
TEST(VmProxy, FunctionComesUpUnassignedAndAnswersAsACardInASlot) {
    ProxyRig rig;
    // The vendor ID is the low half, 1F5A, and the device ID the high half, 7A20.
    EXPECT_EQ(rig.cfg_read(0x00, 4), 0x7A201F5Au);
    EXPECT_EQ(rig.cfg_read(0x04, 2), 0u) << "command register before the firmware";
    EXPECT_EQ(rig.cfg_read(0x10, 4), 0u) << "BAR 0 unassigned";
    EXPECT_EQ(rig.cfg_read(0x14, 4), 1u) << "BAR 1: I/O, unassigned";
    // Sizing as the probe does it: all ones in, the size mask out; 0x28 reads 0.
    for (uint32_t off = 0x10; off <= 0x28; off += 4) rig.cfg_write(off, 0xFFFFFFFF, 4);
    // The lowest address bit that stays set gives the size: FFFFC000 means 4000h bytes of memory.
    EXPECT_EQ(rig.cfg_read(0x10, 4), 0xFFFFC000u);
    // Bit 0 only marks the BAR as I/O; the remaining FFFFFF00 means 100h ports.
    EXPECT_EQ(rig.cfg_read(0x14, 4), 0xFFFFFF01u);
    EXPECT_EQ(rig.cfg_read(0x18, 4), 0u);
    EXPECT_EQ(rig.cfg_read(0x28, 4), 0u);
    // The firmware's assignment, byte-wise for the I/O BAR.
    rig.cfg_write(0x10, 0xFEB00000, 4);
    // Sizing left FFFFFF01 here, so all four bytes must be replaced: 00, C0 and then 0000 make the
    // base C000h. Each narrow write may change only its own bytes.
    rig.cfg_write(0x14, 0x00, 1);
    rig.cfg_write(0x15, 0xC0, 1);
    rig.cfg_write(0x16, 0x0000, 2);
    EXPECT_EQ(rig.bar_read(0xFEB0011B, 1, true), 0xFFu) << "memory decoding still off";
    // Bit 0 enables I/O decoding and bit 1 memory decoding.
    rig.cfg_write(0x04, 0x0003, 2);
    EXPECT_EQ(rig.bar_read(0xFEB0011B, 1, true), 0xB3u) << "chip identifier";
    // Register 11Bh is the top byte of the dword at 118h, hence B3 in front.
    EXPECT_EQ(rig.bar_read(0xFEB00118, 4, true), 0xB3000000u);
    // The lower address supplies the low half: B3000000 from 118h, 00030000 from 11Ch.
    EXPECT_EQ(rig.bar_read(0xFEB00118, 8, true), 0x00030000B3000000u) << "two 4-byte halves";
    // The I/O window: select window 2, whose port offset 0x9B shows register 0x11B.
    rig.bar_write(0xC000, 2, 1, false);
    EXPECT_EQ(rig.bar_read(0xC000, 1, false), 2u);
    // Offsets from 80h up show the selected 80h-byte window: 2 * 80h + (9Bh - 80h) = 11Bh.
    EXPECT_EQ(rig.bar_read(0xC09B, 1, false), 0xB3u);
    // The window covers C000h to C0FFh, so this port belongs to nobody and reads as all ones.
    EXPECT_EQ(rig.bar_read(0xC100, 1, false), 0xFFu) << "past the window";
    // The register file takes writes through the BAR.
    rig.bar_write(0xFEB02000, 0x11223344, 4, true);
    EXPECT_EQ(rig.bar_read(0xFEB02000, 4, true), 0x11223344u);
    // Sync and interrupt set-up take no reply; a device reset unassigns the function.
    rig.send(vmproxy::kSetIrqfd, 0);
    std::string error;
    EXPECT_EQ(rig.serve(error), ProxyFunction::Result::Served) << error;
    EXPECT_FALSE(rig.reply_waiting());
    EXPECT_EQ(rig.request(vmproxy::kDeviceReset, {}), 0u);
    EXPECT_EQ(rig.cfg_read(0x04, 2), 0u);
    EXPECT_EQ(rig.cfg_read(0x10, 4), 0u);
    // The register held 11223344 before the reset; all ones show that the address no longer
    // reaches the card.
    EXPECT_EQ(rig.bar_read(0xFEB02000, 4, true), 0xFFFFFFFFu);

    const std::string trace = rig.trace();
    // The rig is still alive here, so the lines must already be in the file. Each is searched for
    // on its own, which leaves their order unchecked. The last one is a "mem" line with the bus
    // address, not a "reg" line, because no BAR claimed that read.
    for (const char* line : {"cfg.r32 00:04.0 00 7a201f5a\n", "cfg.w8 00:04.0 15 c0\n",
                             "reg.r8 011b b3\n", "port.w8 c000 02\n", "port.r8 c09b b3\n",
                             "reg.w32 2000 11223344\n", "mem.r32 feb02000 ffffffff\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << trace;
}

}  // namespace
