// talvovpd_bench: the simulated time of each command against the protocol's
// bound (and, for the commands that restart the configuration loader, the
// time the loader starts against the bound of the transfers), the polls of
// the VPD flag per transfer, the share of a -P spent polling, the EEPROM
// writes of -M alone and of -P -u (on a board that holds the image and on a
// blank one), the program's own cost per transfer, per -P and per listing,
// and eight runs at once against one. Prints Google Benchmark's lines, then
// one table of figures with their goals. Exit status 0 when every goal is
// met (a benchmark that fails counts as a goal missed), 1 otherwise.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>

#include "app/talvovpd.h"
#include "app/vpdutil.h"
#include "bench/bound.h"
#include "bench/figures.h"
#include "bench/machines.h"
#include "bench/parallel.h"
#include "bench/runner.h"
#include "bench/wait.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr int kSizes[] = {256, 512, 1024, 2048};
constexpr Command kCommands[] = {Command::Read,   Command::Program, Command::ProgramMac,
                                 Command::Verify, Command::Compare, Command::Erase,
                                 Command::Mac,    Command::ShowMac, Command::Export};
constexpr double kRatioGoal = 1.005;           // exact sleeps
constexpr double kLateRatioGoal = 1.02;        // a typical host's sleeps
constexpr double kLoadedRatioGoal = 1.10;      // a loaded host's
constexpr double kPollsGoal = 16;              // reads of the VPD address register per transfer,
constexpr double kFewTransfersPollsGoal = 40;  // ... on a loaded host or below 2048 bytes
constexpr double kPollingShareGoal = 0.10;     // of a -P of 2048 bytes
constexpr double kParallelGoal = 1.10;         // eight runs at once against one
constexpr double kTransferGoalNs = 200;
constexpr double kProgramGoalMs = 50;
constexpr double kListGoalMs = 100;
constexpr int kListAdapters = 255;
constexpr int kParallelRuns = 8;
constexpr int kParallelSize = 1024;  // the model's board
constexpr int kBlock = 2048;         // bytes per iteration of the transfer benchmarks
constexpr const char* kMac = "025f3c112233";

// What the EEPROM holds before a run: the image the run is given (so -V and
// -c match and -P -u has nothing to write), or a blank part's 0xFF bytes.
enum class Board { Holds, Blank };

std::unique_ptr<BenchMachines> g_machines;
// The wait comparisons by host name, for the table; and what the host's own
// sleeps cost, measured before them.
std::map<std::string, WaitComparison> g_waits;
double g_sleep_cpu_us = 0;
HostLateness g_host_late;
// The real host counts as loaded (and its wait figures meet the loaded
// setting's goals) when its median lateness is above this, or one sleep in
// 200 is later than the other: beyond the typical setting's host.
constexpr double kLoadedMedianUs = 100;
constexpr double kLoadedHighUs = 500;

std::vector<std::string> command_line(Command command) {
    switch (command) {
        case Command::Read:
            return {"-R", "image.raw"};
        case Command::Program:
            return {"-P", "image.raw"};
        case Command::ProgramMac:
            return {"-P", "image.raw", "-M", kMac};
        case Command::Verify:
            return {"-V", "image.raw"};
        case Command::Compare:
            return {"-c", "image.raw"};
        case Command::Mac:
            return {"-M", kMac};
        case Command::ProgramChanges:
            return {"-P", "image.raw", "-u"};
        case Command::ShowMac:
            return {"-a"};
        case Command::Export:
            return {"-G"};
        default:
            return {"-e"};
    }
}

// The RAW file holds the board image before every run, and the EEPROM that
// image too (so the verifying commands pass) or a blank part's content;
// every run of a kind starts alike. Returns what the EEPROM holds.
std::vector<uint8_t> prepare_board(int size, Board board = Board::Holds) {
    const auto image = board_image(size);
    const auto eeprom = board == Board::Blank ? blank_image(size) : image;
    write_bytes(g_machines->image_path(), eeprom);
    write_bytes(g_machines->work_dir() / "image.raw", image);
    return eeprom;
}

// The double words the command's writes must change: the MAC patch's for
// -M alone, those in which the image differs from the EEPROM for -P -u.
int words_to_change(Command command, int size, const std::vector<uint8_t>& eeprom) {
    if (command == Command::Mac) return changed_words(eeprom, kMac, g_machines->ports());
    if (command == Command::ProgramChanges) return differing_words(eeprom, board_image(size));
    return 0;
}

bool run_ok(benchmark::State& state, const RunResult& r) {
    if (r.status == 0) return true;
    state.SkipWithError(("the run ended with status " + std::to_string(r.status)).c_str());
    return false;
}

// Simulated time of one command on a fresh machine with the latency model,
// against its bound; traced, for the counts of the VPD register accesses
// and of the EEPROM writes.
void BM_Ratio(benchmark::State& state, const HostSetting* host, Command command, int size,
              Board board) {
    const fs::path machine = g_machines->single(size, false, host);
    const fs::path trace = g_machines->work_dir() / "trace.txt";
    RunResult r;
    std::vector<uint8_t> eeprom;
    for (auto _ : state) {
        state.PauseTiming();
        eeprom = prepare_board(size, board);
        state.ResumeTiming();
        r = run_tool(machine, command_line(command), trace);
        if (!run_ok(state, r)) return;
    }
    const int changed = words_to_change(command, size, eeprom);
    if (command == Command::Mac || command == Command::ProgramChanges) {
        // The sizing's probe writes reach the EEPROM as well; the rest are
        // the command's own.
        const auto sizing = static_cast<double>(sizing_transfers(size).writes);
        state.counters["writes"] = static_cast<double>(r.eeprom_writes) - sizing;
        state.counters["changed"] = changed;
    }
    const uint64_t bound = bound_ns(command, size, g_machines->model(), changed);
    const double sim = static_cast<double>(r.sim_ns);
    state.counters["sim_ms"] = sim / 1e6;
    state.counters["bound_ms"] = static_cast<double>(bound) / 1e6;
    state.counters["ratio"] = sim / static_cast<double>(bound);
    if (runs_loader(command)) {
        const uint64_t before = transfer_bound_ns(command, size, g_machines->model(), changed);
        state.counters["loader_ms"] = static_cast<double>(r.loader_ns) / 1e6;
        state.counters["transfers_ms"] = static_cast<double>(before) / 1e6;
        state.counters["loader_ratio"] =
            static_cast<double>(r.loader_ns) / static_cast<double>(before);
        // The room: the loader's first wait ends at the same tick as long as
        // it starts before the first tick after the bound of the transfers.
        const uint64_t room = tick_start_ns(tick_at(before) + 1) - before;
        state.counters["room_ms"] = static_cast<double>(room) / 1e6;
        state.counters["loader_limit"] =
            static_cast<double>(before + room) / static_cast<double>(before);
    }
    if (r.transfers > 0)
        state.counters["polls"] =
            static_cast<double>(r.flag_reads) / static_cast<double>(r.transfers);
    state.counters["polling_share"] = (sim - static_cast<double>(r.asleep_ns)) / sim;
}

// The bare transfer path with a zero-latency device and the trace off.
void BM_ReadTransfer(benchmark::State& state) {
    prepare_board(kBlock);
    OpenAdapter adapter(g_machines->single(kBlock, true), kBlock);
    static uint8_t buffer[kBlock];
    for (auto _ : state) {
        if (tv::vpdutil::VpdReadBlock(tv::talvovpd::state.adapter, tv::talvovpd::state.eeprom,
                                      buffer, 0, kBlock) != kBlock) {
            state.SkipWithError("a read transfer failed");
            return;
        }
    }
    state.counters["transfers"] = kBlock / 4;
}

void BM_VerifiedWriteTransfer(benchmark::State& state) {
    prepare_board(kBlock);
    OpenAdapter adapter(g_machines->single(kBlock, true), kBlock);
    adapter.open_write_window();
    static uint8_t buffer[kBlock];
    for (auto _ : state) {
        if (tv::vpdutil::VpdWriteBlock(tv::talvovpd::state.adapter, tv::talvovpd::state.eeprom,
                                       buffer, 0, kBlock) != kBlock) {
            state.SkipWithError("a verified write failed");
            return;
        }
    }
    state.counters["transfers"] = kBlock / 4 * 2;  // each write and its read-back
}

// Whole runs: -P of 2048 bytes with the latency model, -l with many adapters.
void BM_ProgramRun(benchmark::State& state, const HostSetting* host) {
    const fs::path machine = g_machines->single(kBlock, false, host);
    for (auto _ : state) {
        state.PauseTiming();
        prepare_board(kBlock);
        state.ResumeTiming();
        if (!run_ok(state, run_tool(machine, command_line(Command::Program)))) return;
    }
}

void BM_ListRun(benchmark::State& state) {
    const fs::path machine = g_machines->many(kListAdapters);
    for (auto _ : state)
        if (!run_ok(state, run_tool(machine, {"-l"}))) return;
}

// Eight boards of one realtime machine programmed at once, each run selecting
// its own by -x, against one run alone on the same machine: wall times.
void BM_Parallel(benchmark::State& state, const HostSetting* host) {
    const fs::path machine = g_machines->many(kParallelRuns, kParallelSize, true, host);
    const auto image = board_image(kParallelSize);
    auto prepare = [&] {
        for (int i = 0; i < kParallelRuns; ++i) write_bytes(g_machines->many_image_path(i), image);
        write_bytes(g_machines->work_dir() / "image.raw", image);
    };
    auto select = [](int i) {
        return std::vector<std::string>{"-x", std::to_string(i), "-P", "image.raw"};
    };
    double one = 0, batch = 0;
    for (auto _ : state) {
        try {
            prepare();
            one = wall_seconds_at_once(machine, 1, select);
            prepare();
            batch = wall_seconds_at_once(machine, kParallelRuns, select);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    state.counters["one_s"] = one;
    state.counters["batch_s"] = batch;
    state.counters["ratio"] = batch / one;
}

// The tool's completion wait and the kernel's strategy on one host, reads and
// writes (bench/wait.cpp).
// On the real host, whose load changes from moment to moment, the run of
// kRealRuns whose tool reads took the median time counts, with the host's
// lateness measured right before it.
constexpr int kRealRuns = 5;

void BM_Wait(benchmark::State& state, const HostSetting* host) {
    WaitComparison w;
    for (auto _ : state) {
        try {
            if (!host->real) {
                w = compare_waits(*g_machines, *host, g_sleep_cpu_us);
                continue;
            }
            std::vector<std::pair<WaitComparison, HostLateness>> runs;
            for (int i = 0; i < kRealRuns; ++i) {
                const HostLateness late = host_lateness();
                runs.emplace_back(compare_waits(*g_machines, *host, g_sleep_cpu_us), late);
            }
            std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
                return a.first.tool_read.time_ratio < b.first.tool_read.time_ratio;
            });
            w = runs[kRealRuns / 2].first;
            g_host_late = runs[kRealRuns / 2].second;
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    g_waits[host->name] = w;
    state.counters["tool_read_reads"] = w.tool_read.register_reads;
    state.counters["kernel_read_reads"] = w.kernel_read.register_reads;
    state.counters["tool_write_reads"] = w.tool_write.register_reads;
    state.counters["kernel_write_reads"] = w.kernel_write.register_reads;
}

std::string ratio_name(const HostSetting& host, Command command, int size, Board board) {
    std::string name = std::string("ratio/") + host.name + "/" + command_name(command) + ", " +
                       std::to_string(size) + " B";
    if (command == Command::ProgramChanges)
        name += board == Board::Blank ? ", blank board" : ", board holds the image";
    return name;
}

void register_ratio(const HostSetting* host, Command command, int size, Board board) {
    benchmark::RegisterBenchmark(ratio_name(*host, command, size, board).c_str(), BM_Ratio, host,
                                 command, size, board)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

// The hosts every figure whose run sleeps is measured on.
constexpr const HostSetting* kHosts[] = {&kExact, &kTypical, &kLoaded};

std::string host_name(const std::string& prefix, const HostSetting& host) {
    return prefix + host.name;
}

void register_benchmarks() {
    for (const HostSetting* host : kHosts) {
        for (int size : kSizes) {
            for (Command c : kCommands) register_ratio(host, c, size, Board::Holds);
            register_ratio(host, Command::ProgramChanges, size, Board::Holds);
            register_ratio(host, Command::ProgramChanges, size, Board::Blank);
        }
    }
    // A host whose sleeps are all 140 us late: the reads, shorter than that
    // and the guard, still sleep through most of each transfer.
    for (Command c : {Command::Read, Command::Program})
        register_ratio(&kConstant140, c, kBlock, Board::Holds);
    benchmark::RegisterBenchmark("cpu/read-transfer", BM_ReadTransfer)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cpu/verified-write", BM_VerifiedWriteTransfer)
        ->Unit(benchmark::kMicrosecond);
    for (const HostSetting* host : kHosts)
        benchmark::RegisterBenchmark(host_name("cpu/program-2048/", *host).c_str(), BM_ProgramRun,
                                     host)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("real/list-255", BM_ListRun)->Unit(benchmark::kMillisecond);
    for (const HostSetting* host : {&kExact, &kTypical, &kLoaded, &kRealHost})
        benchmark::RegisterBenchmark((std::string("wait/") + host->name).c_str(), BM_Wait, host)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    for (const HostSetting* host : kHosts)
        benchmark::RegisterBenchmark(host_name("real/parallel-8/", *host).c_str(), BM_Parallel,
                                     host)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
}

// Google Benchmark's console lines, and each finished run turned into a figure.
class TableReporter : public benchmark::ConsoleReporter {
public:
    explicit TableReporter(Figures& figures)
        : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular), figures_(figures) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred)
                figures_.add(
                    {r.benchmark_name(), "failed: " + r.error_message, "no failure", false});
            else if (counts(r))
                capture(r);
        }
    }

private:
    // One figure per benchmark: its run, or with repetitions its median.
    static bool counts(const Run& r) {
        if (r.repetitions <= 1) return r.run_type == Run::RT_Iteration;
        return r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
    }
    void capture(const Run& r);
    Figures& figures_;
};

double counter(const benchmark::BenchmarkReporter::Run& r, const char* name) {
    auto it = r.counters.find(name);
    return it == r.counters.end() ? 0 : it->second.value;
}

bool has_counter(const benchmark::BenchmarkReporter::Run& r, const char* name) {
    return r.counters.find(name) != r.counters.end();
}

// The goal of a ratio to the bound on a host: 1.005 with exact sleeps, more
// where the host's late wake-ups cost time that no wait can win back (each
// outlier a sleep takes lands on a transfer in full). Below 1 the run did
// less than the protocol requires, a fault, not a win.
double ratio_goal(const std::string& host) {
    if (host == kLoaded.name) return kLoadedRatioGoal;
    if (host == kExact.name) return kRatioGoal;
    return kLateRatioGoal;
}
bool ratio_met(double ratio, double goal) {
    return ratio >= 1.0 && ratio <= goal;
}

void TableReporter::capture(const Run& r) {
    const std::string name = r.run_name.function_name;
    const double iterations = static_cast<double>(r.iterations);
    const double cpu_s = r.cpu_accumulated_time / iterations;
    const double real_s = r.real_accumulated_time / iterations;
    if (name.rfind("ratio/", 0) == 0) {
        const size_t slash = name.find('/', 6);
        const std::string host = name.substr(6, slash - 6);
        const std::string command = name.substr(slash + 1);
        const std::string what = host + ", " + command;
        const double ratio = counter(r, "ratio");
        const double goal = ratio_goal(host);
        figures_.add({what + ": simulated / bound",
                      fixed(ratio, 4) + " (" + fixed(counter(r, "sim_ms"), 2) + " / " +
                          fixed(counter(r, "bound_ms"), 2) + " ms)",
                      "1 .. " + fixed(goal, 3), ratio_met(ratio, goal)});
        if (has_counter(r, "loader_ratio")) {
            // What the program spends before the loader, which the tick the
            // loader's waits end on hides from the ratio above: it must stay
            // inside the room before the next tick.
            const double loader = counter(r, "loader_ratio");
            const double limit = counter(r, "loader_limit");
            // A host whose sleeps come back late now and then may push it
            // past the room: that tick then shows in the ratio above, and
            // the loader's start meets the host's ratio goal instead.
            const bool exact = host == kExact.name;
            const std::string room = " (room " + fixed(counter(r, "room_ms"), 2) + " ms)";
            figures_.add({what + ": loader start / transfer bound",
                          fixed(loader, 4) + " (" + fixed(counter(r, "loader_ms"), 2) + " / " +
                              fixed(counter(r, "transfers_ms"), 2) + " ms)",
                          "1 .. " + (exact ? fixed(limit, 4) + room : fixed(goal, 3)),
                          loader >= 1.0 && (exact ? loader < limit : loader <= goal)});
        }
        if (has_counter(r, "writes")) {
            // Only the double words that change are written: none on a board
            // that holds the image already.
            const double writes = counter(r, "writes");
            const double changed = counter(r, "changed");
            figures_.add({what + ": EEPROM writes after sizing", fixed(writes, 0),
                          "= " + fixed(changed, 0) + " (the words that change)",
                          writes == changed});
        }
        const bool read_or_program = command.rfind("-R,", 0) == 0 || command.rfind("-P,", 0) == 0;
        if (read_or_program) {
            // The first transfers of each kind are polled while the wait
            // learns them, which weighs more in a small EEPROM.
            const double polls = counter(r, "polls");
            const bool strict =
                host != kLoaded.name && command.find(", 2048 B") != std::string::npos;
            const double polls_goal = strict ? kPollsGoal : kFewTransfersPollsGoal;
            figures_.add({what + ": flag polls per transfer", fixed(polls, 1),
                          "<= " + fixed(polls_goal, 0), polls > 0 && polls <= polls_goal});
        }
        if (command == "-P, 2048 B") {
            const double share = counter(r, "polling_share");
            figures_.add({what + ": polling share (time not asleep)", fixed(share * 100, 2) + " %",
                          "<= " + fixed(kPollingShareGoal * 100, 0) + " %",
                          share <= kPollingShareGoal});
        }
    } else if (name.rfind("wait/", 0) == 0) {
        const std::string host = name.substr(5);
        const bool real_loaded =
            g_host_late.median_us > kLoadedMedianUs || g_host_late.high_us > kLoadedHighUs;
        const bool loaded = host == kLoaded.name || (host == kRealHost.name && real_loaded);
        add_wait_figures(
            host == kRealHost.name ? host + (real_loaded ? " (loaded)" : " (typical)") : host,
            loaded, g_waits[host], figures_);
    } else if (name.rfind("real/parallel", 0) == 0) {
        const double ratio = counter(r, "ratio");
        figures_.add({name.substr(name.rfind('/') + 1) + ", " + std::to_string(kParallelRuns) +
                          " x -P " + std::to_string(kParallelSize) +
                          " B at once / one run (wall, realtime machine)",
                      fixed(ratio, 3) + " (" + fixed(counter(r, "batch_s"), 2) + " / " +
                          fixed(counter(r, "one_s"), 2) + " s)",
                      "<= " + fixed(kParallelGoal, 2), ratio > 0 && ratio <= kParallelGoal});
    } else if (name.rfind("cpu/program", 0) == 0) {
        const double ms = cpu_s * 1e3;
        figures_.add({name.substr(name.rfind('/') + 1) + ", CPU per -P of 2048 B, latency model",
                      fixed(ms, 1) + " ms", "< " + fixed(kProgramGoalMs, 0) + " ms",
                      ms < kProgramGoalMs});
    } else if (name.rfind("cpu/", 0) == 0) {
        const double ns = cpu_s * 1e9 / counter(r, "transfers");
        figures_.add({"CPU per 4-byte transfer, zero latency (" + name.substr(4) + ")",
                      fixed(ns, 1) + " ns", "< " + fixed(kTransferGoalNs, 0) + " ns",
                      ns < kTransferGoalNs});
    } else if (name.rfind("real/list", 0) == 0) {
        const double ms = real_s * 1e3;
        figures_.add({"-l with 255 adapters (wall time)", fixed(ms, 1) + " ms",
                      "< " + fixed(kListGoalMs, 0) + " ms", ms < kListGoalMs});
    }
}

fs::path make_work_dir() {
    std::string tmpl = (fs::temp_directory_path() / "talvovpd-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a work folder");
    return tmpl;
}

fs::path model_file() {
    const char* env = std::getenv("TALVOVPD_BENCH_MODEL");
    if (env != nullptr && *env != '\0') return fs::absolute(env);
    return fs::path(TALVOVPD_EXAMPLES_DIR) / "latency-24cxx.toml";
}

int run(int argc, char** argv) {
    const fs::path model = model_file();
    const fs::path work = make_work_dir();
    const fs::path home = fs::current_path();
    g_machines = std::make_unique<BenchMachines>(model, work);
    fs::current_path(work);  // RAW file names are relative to the current folder
    g_sleep_cpu_us = sleep_cpu_us();
    benchmark::Initialize(&argc, argv);
    register_benchmarks();
    Figures figures;
    TableReporter reporter(figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::current_path(home);
    fs::remove_all(work);
    const Model& m = g_machines->model();
    std::cout << "\nModel: " << model.filename().string() << ": access_ns " << m.access_ns
              << ", read_us " << m.read_us << ", write_us " << m.write_us << "\n"
              << "Host: a sleep costs " << fixed(g_sleep_cpu_us, 1)
              << " us of CPU; lateness (before the real host's wait figures): median "
              << fixed(g_host_late.median_us, 0) << " us, one in 200 above "
              << fixed(g_host_late.high_us, 0) << " us\n\n"
              << figures.table();
    return figures.all_met() ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    try {
        return bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvovpd_bench: %s\n", e.what());
        return 2;
    }
}
