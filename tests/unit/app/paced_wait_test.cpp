// The completion wait that sleeps: on a simulated adapter with the transfer
// times of a serial EEPROM it learns the read and write times from the first
// transfers, then sleeps through each transfer and polls only near its end,
// without ending any transfer later than busy polling would; it follows an
// adapter whose times change, and its time-out stays the third tick change.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "app/vpdutil.h"
#include "tests/unit/app/sim_fixture.h"

namespace {

using namespace testsupport;
using namespace tv;

constexpr int kReadUs = 165;
constexpr int kWriteUs = 5140;
constexpr uint64_t kAccessNs = 1000;  // the default access cost
constexpr double kTickMs = 65536.0 * 1000.0 / 1193182.0;

class PacedWaitTest : public SimAdapterTest {
protected:
    AdapterSpec spec;

    PacedWaitTest() {
        spec.read_us = kReadUs;
        spec.write_us = kWriteUs;
    }

    // Opens the adapter as the tool does, sizes nothing (VpdRomSize as
    // given) and opens a write window as programming does.
    void open_board(const HostSpec& host = {}) {
        open(spec, pattern_image(static_cast<size_t>(spec.eeprom_size)), host);
        rom.VpdRomSize = spec.eeprom_size;
        mtlib::mtlib_out8(adapter.mtlib_handle, adapter.TstCrlRegAddr, 2);
        mtlib::mtlib_out32(adapter.mtlib_handle, adapter.PciBase + 0x44, our_reg2() & 0x00FFFFFF);
    }

    // Reads of the VPD address register traced so far.
    size_t flag_reads() {
        std::ifstream in(dir / "trace.txt");
        std::string line;
        size_t n = 0;
        while (std::getline(in, line)) n += line.rfind("reg.r16 1c52 ", 0) == 0;
        return n;
    }

    struct Cost {
        uint64_t ns = 0;         // simulated time of the call
        uint64_t asleep_ns = 0;  // of that, asleep
        size_t flag_reads = 0;
        int status = 0;
    };
    template <typename F>
    Cost measure(F transfer) {
        Cost c;
        const uint64_t t = machine->now_ns(), slept = machine->asleep_ns();
        const size_t reads = flag_reads();
        c.status = transfer();
        c.ns = machine->now_ns() - t;
        c.asleep_ns = machine->asleep_ns() - slept;
        c.flag_reads = flag_reads() - reads;
        return c;
    }
    Cost read_dword(int offset) {
        return measure([&] {
            int status = 0;
            vpdutil::VpdReadDword(adapter, offset, &status);
            return status;
        });
    }
    Cost write_dword(int offset, uint32_t value) {
        return measure([&] { return vpdutil::VpdWriteDword(adapter, offset, value); });
    }
};

// The time a call takes at best: the transfer itself and the accesses
// around it (the address write and the data read of a read; a write's data
// and address writes and its read-back).
constexpr uint64_t kReadCallNs = kReadUs * 1000ull + 2 * kAccessNs;
constexpr uint64_t kWriteCallNs = kWriteUs * 1000ull + 2 * kAccessNs + kReadCallNs;

TEST_F(PacedWaitTest, LearnedTransfersSleepAndEndAsSoonAsBusyPollingWould) {
    open_board();
    // The first transfers of each kind teach the wait their times; the
    // first write may be seen up to one nap (the lateness, 60 us) late.
    for (int i = 0; i < 3; ++i) {
        Cost r = read_dword(4 * i);
        EXPECT_EQ(r.status, vpdutil::kDone);
        EXPECT_LE(r.ns, kReadCallNs + 2 * kAccessNs) << "learning read " << i;
        Cost w = write_dword(256 + 4 * i, 0xA5A50000u + static_cast<uint32_t>(i));
        EXPECT_EQ(w.status, vpdutil::kDone);
        EXPECT_LE(w.ns, kWriteCallNs + 70'000) << "learning write " << i;
    }
    // From then on each transfer ends within two accesses of its time, sleeps
    // through nearly all of it and reads the flag at most 40 times.
    for (int i = 0; i < 8; ++i) {
        Cost r = read_dword(4 * i);
        EXPECT_EQ(r.status, vpdutil::kDone);
        EXPECT_LE(r.ns, kReadCallNs + 2 * kAccessNs) << "read " << i;
        EXPECT_LE(r.flag_reads, 40u) << "read " << i;
        EXPECT_GE(r.asleep_ns, r.ns * 8 / 10) << "read " << i;

        Cost w = write_dword(512 + 4 * i, 0x5A5A0000u + static_cast<uint32_t>(i));
        EXPECT_EQ(w.status, vpdutil::kDone);
        EXPECT_LE(w.ns, kWriteCallNs + 4 * kAccessNs) << "write " << i;
        EXPECT_LE(w.flag_reads, 80u) << "write and its read-back " << i;
        EXPECT_GE(w.asleep_ns, w.ns * 98 / 100) << "write " << i;
    }
    // And what was written is there.
    EXPECT_EQ(eeprom()[512], 0x00);
    EXPECT_EQ(eeprom()[514], 0x5A);
}

// An adapter whose transfers become faster or slower than the ones the wait
// learned from (here: the same board put into a machine with other times,
// the learned state kept): at most one transfer is late, and the wait then
// follows the new time. (A transfer shorter than the host's sleep lateness
// and the guard, about 75 us here, is polled: no sleep could end in time.)
TEST_F(PacedWaitTest, FollowsTransfersThatBecomeFasterOrSlower) {
    for (int now_us : {120, 400}) {
        SCOPED_TRACE(now_us);
        reset_all_state();
        open_board();
        for (int i = 0; i < 6; ++i) read_dword(0);
        mtlib::mtlib_finit(adapter.mtlib_handle);
        adapter.mtlib_handle = nullptr;
        spec.read_us = now_us;
        open_board();  // the learned times stay
        spec.read_us = kReadUs;
        const uint64_t call_ns = now_us * 1000ull + 2 * kAccessNs;
        Cost first = read_dword(0);
        EXPECT_EQ(first.status, vpdutil::kDone);
        // Faster: slept toward the old time once. Slower: followed with naps.
        EXPECT_LE(first.ns, std::max<uint64_t>(call_ns, kReadCallNs) + 70'000);
        read_dword(0);
        for (int i = 0; i < 4; ++i) {
            Cost r = read_dword(4 * i);
            EXPECT_EQ(r.status, vpdutil::kDone);
            EXPECT_LE(r.ns, call_ns + 2 * kAccessNs) << i;
            EXPECT_LE(r.flag_reads, 40u) << i;
        }
        mtlib::mtlib_finit(adapter.mtlib_handle);
        adapter.mtlib_handle = nullptr;
    }
}

// A transfer that never completes after the wait has learned the adapter's
// times: the wait still gives up at the third tick change it sees, between
// two and three ticks after the call, and spends that time asleep.
// Hosts whose sleeps come back later or sooner than the 100 us the first
// sleep allows for: the wait measures the lateness and keeps ending each
// transfer on time once it has seen it; a read shorter than the lateness
// (200 us here) is polled, as no sleep could end in time.
TEST_F(PacedWaitTest, LearnsTheLatenessOfTheHostsSleeps) {
    for (int overshoot_us : {0, 200}) {
        SCOPED_TRACE(overshoot_us);
        reset_all_state();
        HostSpec host;
        host.sleep_overshoot_us = overshoot_us;
        open_board(host);
        for (int i = 0; i < 4; ++i) {
            read_dword(0);
            write_dword(256 + 4 * i, 0x01020304u);
        }
        for (int i = 0; i < 4; ++i) {
            Cost r = read_dword(4 * i);
            EXPECT_LE(r.ns, kReadCallNs + 2 * kAccessNs) << "read " << i;
            if (overshoot_us == 0) {
                EXPECT_GE(r.asleep_ns, r.ns * 8 / 10) << "read " << i;
            }
            Cost w = write_dword(512 + 4 * i, 0x0A0B0C0Du);
            EXPECT_EQ(w.status, vpdutil::kDone);
            EXPECT_LE(w.ns, kWriteCallNs + 4 * kAccessNs) << "write " << i;
            EXPECT_GE(w.asleep_ns, w.ns * 9 / 10) << "write " << i;
        }
        mtlib::mtlib_finit(adapter.mtlib_handle);
        adapter.mtlib_handle = nullptr;
    }
}

// A host whose wake-ups come 400 us late now and then (one sleep in 50):
// such a wake-up costs the transfer it lands on, and nothing more. The reads
// after it sleep through their transfers again and end on time.
TEST_F(PacedWaitTest, ALateWakeUpCostsOnlyTheTransferItLandsOn) {
    HostSpec host;
    host.sleep_outlier_every = 50;
    host.sleep_outlier_us = 400;
    open_board(host);
    for (int i = 0; i < 8; ++i) read_dword(0);
    const uint64_t sleeps_before = machine->sleeps();
    size_t late = 0;
    for (int i = 0; i < 400; ++i) {
        Cost r = read_dword(4 * (i % 64));
        ASSERT_EQ(r.status, vpdutil::kDone);
        EXPECT_GE(r.asleep_ns, r.ns / 2) << "read " << i << " polled";
        EXPECT_LE(r.flag_reads, 40u) << "read " << i;
        late += r.ns > kReadCallNs + 2 * kAccessNs;
    }
    const uint64_t outliers = (machine->sleeps() - sleeps_before) / 50 + 1;
    EXPECT_GE(outliers, 8u);
    EXPECT_LE(late, outliers) << "late reads beyond those an outlier landed on";
}

// A stretch in which every sleep came back 400 us late (here: the board's
// learned state carried to a host whose sleeps are 60 us late): the reads,
// shorter than that, are polled at first, but the lateness of those old
// sleeps is forgotten 50 ms after they were measured, and then the reads
// sleep again, on time.
TEST_F(PacedWaitTest, ReadsSleepAgainOnceALateStretchIsOver) {
    HostSpec busy;
    busy.sleep_overshoot_us = 400;
    open_board(busy);
    for (int i = 0; i < 20; ++i) {
        read_dword(0);
        write_dword(256 + 4 * (i % 16), 0x01020304u);
    }
    const uint64_t busy_until = machine->now_ns();
    mtlib::mtlib_finit(adapter.mtlib_handle);
    adapter.mtlib_handle = nullptr;
    open_board();  // the learned times and lateness stay
    int polled = 0;
    while (machine->now_ns() < busy_until + 60'000'000) {
        // Timed without the trace's count of flag reads, for speed.
        const uint64_t t = machine->now_ns(), slept = machine->asleep_ns();
        int status = 0;
        vpdutil::VpdReadDword(adapter, 0, &status);
        ASSERT_EQ(status, vpdutil::kDone);
        EXPECT_LE(machine->now_ns() - t, kReadCallNs + 2 * kAccessNs)
            << "a polled read ends on time";
        polled += machine->asleep_ns() == slept;
    }
    EXPECT_GT(polled, 0) << "the late stretch was not felt at all";
    for (int i = 0; i < 50; ++i) {
        Cost r = read_dword(4 * i);
        EXPECT_GE(r.asleep_ns, r.ns / 2) << "read " << i << " polled";
        EXPECT_LE(r.ns, kReadCallNs + 2 * kAccessNs) << "read " << i;
        EXPECT_LE(r.flag_reads, 40u) << "read " << i;
    }
}

TEST_F(PacedWaitTest, TimeOutStaysBetweenTwoAndThreeTicks) {
    spec.stuck_after = 8;  // two verified writes and four reads, then nothing completes
    open_board();
    write_dword(0, 0x11111111);
    write_dword(4, 0x22222222);
    for (int i = 0; i < 4; ++i) read_dword(0);
    struct Case {
        const char* kind;
        std::function<Cost()> transfer;
        const char* debug;
    };
    const Case cases[] = {
        {"read", [&] { return read_dword(8); }, "r***-"},
        {"write", [&] { return write_dword(8, 0x33333333); }, "w***-"},
    };
    for (const Case& c : cases) {
        tv::mtutil::set_debug(true);
        testing::internal::CaptureStdout();
        Cost t = c.transfer();
        tv::mtutil::set_debug(false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.debug) << c.kind;
        EXPECT_EQ(t.status, vpdutil::kNotTerminated) << c.kind;
        const double ms = static_cast<double>(t.ns) / 1e6;
        EXPECT_GT(ms, 2 * kTickMs) << c.kind;
        EXPECT_LE(ms, 3 * kTickMs + 0.1) << c.kind;
        EXPECT_GE(t.asleep_ns, t.ns * 9 / 10) << c.kind;
    }
}

}  // namespace
