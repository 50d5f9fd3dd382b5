// The completion wait against a host's sleeps: the tool's wait (vpdutil)
// beside the kernel's strategy for the same registers, each running a batch
// of transfers on a fresh machine of the bench's adapter, measured the same
// way in the same run.
#pragma once

#include <string>
#include <utility>

#include "bench/figures.h"
#include "bench/machines.h"

namespace bench {

enum class Strategy { Tool, Kernel };
enum class Kind { Read, Write };

// What one transfer cost on average.
struct WaitCost {
    double register_reads = 0;  // the flag's polls and, for a read, the data read
    double sleeps = 0;
    double cpu_us = 0;      // see measure_wait
    double time_ratio = 0;  // time from the start to the end seen, against the transfer's time
    int failed = 0;         // transfers that timed out
};

// The processor time one sleep of the host costs (its system call and
// wake-up), measured now on this thread: the price the simulated settings
// charge for each sleep.
double sleep_cpu_us();

// Runs `count` transfers (4-byte reads, or writes inside a write window, at
// consecutive offsets of a 2048-byte EEPROM) on one adapter of the host, the
// tool's wait and the kernel's strategy taking turns in runs of 16, and
// returns the tool's cost and the kernel's. Register reads cost the model's
// access time (1 us) of simulated time, sleeps what the host gives (real
// sleeps: the time actually slept). The CPU is the thread's processor time,
// plus the access time for each register read (the bus stall of a real
// board, which the simulator does not spend), plus `sleep_cpu` for each
// sleep of a simulated host (whose sleeps cost no processor time here).
std::pair<WaitCost, WaitCost> measure_waits(const BenchMachines& machines, const HostSetting& host,
                                            Kind kind, int count, double sleep_cpu);

// Both strategies, reads and writes, on one host.
struct WaitComparison {
    WaitCost tool_read, kernel_read, tool_write, kernel_write;
};
WaitComparison compare_waits(const BenchMachines& machines, const HostSetting& host,
                             double sleep_cpu);

// The figures of one host against their goals: on a host whose lateness is
// typical (or none), per read at most 16 flag reads, the CPU at most the
// kernel's and the time at most 1.02 of the EEPROM's; per write the CPU at
// most half the kernel's and the time at most 1.02; on a loaded host (its
// median lateness above 100 us) the time at most the kernel's and the CPU at
// most 1.5 times the kernel's, for both.
void add_wait_figures(const std::string& host_name, bool loaded, const WaitComparison& w,
                      Figures& figures);

// The lateness of this host's sleeps, measured now: the median and the
// 99.5th percentile (one in 200 sleeps later), in us.
struct HostLateness {
    double median_us = 0;
    double high_us = 0;
};
HostLateness host_lateness();

}  // namespace bench
