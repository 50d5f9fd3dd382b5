/*
 * Times single VPD transfers under two completion waits, the tool's and the kernel's, and judges
 * the averages against goals. compare_waits calls measure_waits once for reads and once for
 * writes, each on a newly opened adapter, and add_wait_figures turns the result into lines with a
 * verdict. The transfer helpers reach the adapter through app::state, so they work only while an
 * OpenAdapter is alive. The thread's timer slack is shared state too: it is set before each batch
 * and left at the tool's value. The result of sleep_cpu_us is what callers pass in as the price of
 * a simulated sleep.
 */
#include "bench/wait.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "app/talvovpd.h"
#include "app/vpdutil.h"
#include "bench/runner.h"
#include "mtlib/mtlib.h"
#include "mtlib/platform.h"
#include "mtlib/talvo_regs.h"
#include "platform/sim/sim.h"

namespace bench {
namespace {

namespace app = tv::talvovpd;
namespace regs = tv::regs;

constexpr int kEepromSize = 2048;
constexpr double kNsPerUs = 1000;
// The timer slack the Linux platform sets for the tool's sleeps.
constexpr unsigned long kToolSlackNs = 50'000;
// The kernel's sleeps are ranges, 10 us up to the doubling maximum; its timer
// fires at the end of the range unless another one comes first. Here the
// range's end is slept with (next to) no slack of its own.
constexpr unsigned long kKernelSlackNs = 1;
constexpr uint32_t kKernelFirstMaxUs = 16;
constexpr uint32_t kKernelLastMaxUs = 1024;
// The strategies take turns in runs of this many transfers on one adapter, so
// that both meet the host's load of the same moments.
constexpr int kChunk = 16;
// Calibration of a sleep's processor time: this many sleeps of 1 us.
constexpr int kCalibrationSleeps = 1000;
constexpr uint32_t kCalibrationUs = 1;

uint64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint16_t vpd_reg(uint16_t offset) {
    return static_cast<uint16_t>(app::state.adapter.PciBase + offset);
}

// The kernel's strategy: poll the flag, then sleep 10..max us with the
// maximum doubling from 16 to 1024 us, per transfer; the time-out is the
// tool's (the third change of the tick count), which no transfer here meets.
int kernel_wait(uint16_t flag) {
    // With sleeps that end on time, a 5 ms write takes ten of them: 16 + 32 + ... + 1024 = 2032 us
    // for the first seven, then three more of 1024 us, so the end is seen at about 5.1 ms.
    uint32_t max_us = kKernelFirstMaxUs;
    uint32_t tick = tv::vpdutil::GetCurrTime();
    int changes = 0;
    for (;;) {
        uint16_t address = 0;
        mtlib::mtlib_in16(app::state.adapter.mtlib_handle, vpd_reg(regs::kVpdAddress), &address);
        // Completion is the flag leaving the value it was started with: a read starts with it
        // clear and ends with it set, a write the other way round.
        if ((address & regs::kVpdFlag) != flag) return tv::vpdutil::kDone;
        const uint32_t now = tv::vpdutil::GetCurrTime();
        // Checked after the poll, so a transfer that has finished is never reported as timed out.
        // The first tick change may come at once, so the limit lies between two and three whole
        // ticks.
        if (now != tick) {
            tick = now;
            if (++changes > 2) return tv::vpdutil::kNotTerminated;
        }
        platform::current().sleep_us(max_us);
        if (max_us < kKernelLastMaxUs) max_us *= 2;
    }
}

// One transfer at `offset`: started, awaited by the strategy, and for a read
// its data fetched. Returns the simulated time from the start to the end seen.
uint64_t transfer(sim::SimPlatform& sim, Strategy strategy, Kind kind, int offset, int& status) {
    // The flag bit sent with the address selects the direction, and is also the value the wait
    // must see change.
    const uint16_t flag = kind == Kind::Write ? regs::kVpdFlag : 0;
    const auto address = static_cast<uint16_t>(offset | flag);
    // The data must be in place before the address is written, because the address write starts
    // the transfer. The offset in the low bits makes each word distinct: offset 8 writes
    // 0x5A5A0008.
    if (kind == Kind::Write)
        mtlib::mtlib_out32(app::state.adapter.mtlib_handle, vpd_reg(regs::kVpdData),
                           0x5A5A0000u + offset);
    mtlib::mtlib_out16(app::state.adapter.mtlib_handle, vpd_reg(regs::kVpdAddress), address);
    // Taken after the address write, so the cost of starting the transfer is not part of the wait.
    const uint64_t start = sim.now_ns();
    status = strategy == Strategy::Tool ? tv::vpdutil::VpdWait(app::state.adapter, flag)
                                        : kernel_wait(flag);
    const uint64_t end = sim.now_ns();
    // Outside the timed span, yet counted by the simulator as a register read; add_kind takes it
    // off again.
    if (kind == Kind::Read) {
        uint32_t value = 0;
        mtlib::mtlib_in32(app::state.adapter.mtlib_handle, vpd_reg(regs::kVpdData), &value);
    }
    return end - start;
}

}  // namespace

double sleep_cpu_us() {
    // The same slack as in the measured runs, so that the sleeps priced here are of the same kind.
    prctl(PR_SET_TIMERSLACK, kToolSlackNs, 0, 0, 0);
    // The thread's processor clock stands still while the thread sleeps, so the difference is what
    // the calls and wake-ups cost.
    const uint64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kCalibrationSleeps; ++i) {
        timespec ts{0, static_cast<long>(kCalibrationUs * 1000)};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    }
    return static_cast<double>(clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu) / kNsPerUs /
           kCalibrationSleeps;
}

std::pair<WaitCost, WaitCost> measure_waits(const BenchMachines& machines, const HostSetting& host,
                                            Kind kind, int count, double sleep_cpu) {
    OpenAdapter adapter(machines.single(kEepromSize, false, &host), kEepromSize);
    // Must come before the first write transfer; reads need no window.
    if (kind == Kind::Write) adapter.open_write_window();
    sim::SimPlatform& sim = adapter.machine();
    struct Totals {
        uint64_t reads = 0, sleeps = 0, cpu_ns = 0, waited_ns = 0;
        int failed = 0;
    } totals[2];
    // Both strategies cover the same range before the next one starts, so each performs all
    // `count` transfers at the same offsets. A count of 20 gives ranges of 16 and 4.
    for (int first = 0; first < count; first += kChunk) {
        for (Strategy strategy : {Strategy::Tool, Strategy::Kernel}) {
            Totals& t = totals[strategy == Strategy::Tool ? 0 : 1];
            // Set ahead of the clock reading below, so that the call is not charged to the
            // strategy.
            prctl(PR_SET_TIMERSLACK, strategy == Strategy::Tool ? kToolSlackNs : kKernelSlackNs, 0,
                  0, 0);
            // The machine's counters run on across batches, so only their differences belong to
            // this strategy.
            const uint64_t reads = sim.register_reads(), sleeps = sim.sleeps();
            const uint64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
            for (int i = first; i < std::min(count, first + kChunk); ++i) {
                int status = 0;
                // Steps by double words and wraps at the end: transfer 511 is at 2044, transfer
                // 512 at 0 again.
                t.waited_ns += transfer(sim, strategy, kind, (4 * i) % kEepromSize, status);
                t.failed += status != tv::vpdutil::kDone;
            }
            t.cpu_ns += clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu;
            t.reads += sim.register_reads() - reads;
            t.sleeps += sim.sleeps() - sleeps;
        }
    }
    prctl(PR_SET_TIMERSLACK, kToolSlackNs, 0, 0, 0);
    // Each strategy made `count` transfers, so both totals are divided by the same n.
    const double n = count;
    const double access_us = static_cast<double>(machines.model().access_ns) / kNsPerUs;
    const double transfer_us =
        kind == Kind::Read ? machines.model().read_us : machines.model().write_us;
    WaitCost c[2];
    for (int k = 0; k < 2; ++k) {
        c[k].failed = totals[k].failed;
        c[k].register_reads = static_cast<double>(totals[k].reads) / n;
        c[k].sleeps = static_cast<double>(totals[k].sleeps) / n;
        // Real sleeps are already in the thread's processor time, and adding their price would
        // count them twice. On a simulated host, 3 us measured, 9 reads of 1 us and 2 sleeps
        // priced at 5 us give 22 us.
        c[k].cpu_us = static_cast<double>(totals[k].cpu_ns) / kNsPerUs / n +
                      c[k].register_reads * access_us + (host.real ? 0 : c[k].sleeps * sleep_cpu);
        // For example, an average wait of 5100 us against a write time of 5000 us gives 1.02.
        c[k].time_ratio = static_cast<double>(totals[k].waited_ns) / kNsPerUs / n / transfer_us;
    }
    return {c[0], c[1]};
}

namespace {

// 512 transfers of 4 bytes pass over the 2048-byte EEPROM exactly once.
constexpr int kReadTransfers = 512;
constexpr int kWriteTransfers = 512;
// On the real host each write takes its 5 ms: fewer of them per run.
constexpr int kRealWriteTransfers = 256;
constexpr double kFlagReadsGoal = 16;
constexpr double kTimeGoal = 1.02;
constexpr double kReadCpuGoal = 1.0;     // of the kernel's
constexpr double kWriteCpuGoal = 0.5;    // of the kernel's
constexpr double kLoadedCpuGoal = 1.5;   // of the kernel's
constexpr double kLoadedTimeGoal = 1.0;  // of the kernel's

std::string pair(double tool, double kernel, int decimals, const char* unit = "") {
    return fixed(tool, decimals) + unit + " / " + fixed(kernel, decimals) + unit;
}

void add_kind(const std::string& what, bool loaded, bool read, const WaitCost& tool,
              const WaitCost& kernel, Figures& figures) {
    // A read's register count includes its one data fetch; without it the polls of the flag
    // remain.
    const double flag_tool = tool.register_reads - (read ? 1 : 0);
    const double flag_kernel = kernel.register_reads - (read ? 1 : 0);
    const bool ok = tool.failed == 0 && kernel.failed == 0;
    // The line appears only when something timed out, and then always as a missed goal.
    if (!ok)
        figures.add({what + ": transfers that timed out (tool / kernel)",
                     std::to_string(tool.failed) + " / " + std::to_string(kernel.failed), "none",
                     false});
    // The goal is on the ratio, not on microseconds: 30 us against the kernel's 60 us is 0.50 and
    // just meets the goal for writes.
    const double cpu = tool.cpu_us / kernel.cpu_us;
    const double cpu_goal = loaded ? kLoadedCpuGoal : read ? kReadCpuGoal : kWriteCpuGoal;
    // Only reads on a host that is not loaded are held to the flag-read goal; elsewhere the figure
    // is shown and passes.
    figures.add({what + ": flag reads, sleeps per transfer (tool / kernel)",
                 pair(flag_tool, flag_kernel, 1) + ", " + pair(tool.sleeps, kernel.sleeps, 2),
                 loaded || !read ? "(shown)" : "<= " + fixed(kFlagReadsGoal, 0),
                 loaded || !read || flag_tool <= kFlagReadsGoal});
    figures.add({what + ": CPU per transfer (tool / kernel)",
                 pair(tool.cpu_us, kernel.cpu_us, 1, " us") + " = " + fixed(cpu, 2),
                 "<= " + fixed(cpu_goal, 1) + " x kernel", cpu <= cpu_goal});
    // Under load the tool is held to the kernel's time, not to the EEPROM's: 1.05 against 1.10
    // gives 0.95 and passes, though both exceed 1.02.
    if (loaded) {
        const double time = tool.time_ratio / kernel.time_ratio;
        figures.add({what + ": time / EEPROM time (tool / kernel)",
                     pair(tool.time_ratio, kernel.time_ratio, 3) + " = " + fixed(time, 2),
                     "<= " + fixed(kLoadedTimeGoal, 1) + " x kernel", time <= kLoadedTimeGoal});
    } else {
        figures.add({what + ": time / EEPROM time (tool / kernel)",
                     pair(tool.time_ratio, kernel.time_ratio, 3), "<= " + fixed(kTimeGoal, 2),
                     tool.time_ratio <= kTimeGoal});
    }
}

}  // namespace

WaitComparison compare_waits(const BenchMachines& machines, const HostSetting& host,
                             double sleep_cpu) {
    WaitComparison w;
    // measure_waits returns the tool's cost first; the order in the tie must match.
    std::tie(w.tool_read, w.kernel_read) =
        measure_waits(machines, host, Kind::Read, kReadTransfers, sleep_cpu);
    const int writes = host.real ? kRealWriteTransfers : kWriteTransfers;
    std::tie(w.tool_write, w.kernel_write) =
        measure_waits(machines, host, Kind::Write, writes, sleep_cpu);
    return w;
}

void add_wait_figures(const std::string& host_name, bool loaded, const WaitComparison& w,
                      Figures& figures) {
    add_kind("wait, " + host_name + ", reads", loaded, true, w.tool_read, w.kernel_read, figures);
    add_kind("wait, " + host_name + ", writes", loaded, false, w.tool_write, w.kernel_write,
             figures);
}

HostLateness host_lateness() {
    // With the tool's slack, the lateness found is the one its own sleeps would meet.
    prctl(PR_SET_TIMERSLACK, kToolSlackNs, 0, 0, 0);
    std::vector<uint64_t> late;
    for (int i = 0; i < kCalibrationSleeps; ++i) {
        const uint64_t t = clock_ns(CLOCK_MONOTONIC);
        timespec ts{0, static_cast<long>(kCalibrationUs * 1000)};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        // What remains after taking off the 1000 ns asked for is the lateness.
        late.push_back(clock_ns(CLOCK_MONOTONIC) - t - kCalibrationUs * 1000);
    }
    std::sort(late.begin(), late.end());
    HostLateness h;
    h.median_us = static_cast<double>(late[late.size() / 2]) / kNsPerUs;
    // Of 1000 sorted samples this is index 995, with four above it; the median is index 500.
    h.high_us = static_cast<double>(late[late.size() * 995 / 1000]) / kNsPerUs;
    return h;
}

}  // namespace bench
