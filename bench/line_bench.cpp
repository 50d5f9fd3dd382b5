// The line's figures: a station of one board and of eight boards on a
// realtime simulated machine at the pace of 24Cxx-class EEPROMs (the boards
// of examples/line.toml), each programmed by the talvoline binary with
// --json, whose summary gives the run's wall time and the time it spent in
// database calls. Figures: the database's share of the run of eight boards
// (SQLite file; PostgreSQL too when TALVOLINE_TEST_PG_URL names a server, as
// scripts/pg-cluster.sh prints it), and the wall time of eight boards
// against one (the boards run in parallel, so the station takes about as
// long as its slowest board), and the station's own processor time (the
// summary's `cpu`: talvoline alone, not its tool runs) at 1, 8 and 24
// boards: what each board beyond the first adds to it.
//
// Each configuration runs kRepeats times on fresh boards; the median counts.
// One more figure: the database's share of the eight boards with 1,000,000
// boards already on record in the same database, of the station's PC and
// slots (a block and an "ok" record each), which the free-space index and
// the log's index keep from costing more than on an empty database.
// And the start of a station's boards: 100 two-port boards, the time from
// the end of the survey to the exec of the 100th board's tool (see
// start_run()).
// And the lease's sync: the records of 1,000 boards programmed from a
// station's lease while its database was away, sent back by `talvoline lease
// sync` (records per second of the command's wall time, its start included).
// Exit status 0 when every goal is met.
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "line/store/lease_cache.h"
#include "line/store/pg_module.h"
#include "line/store/sql.h"
#include "line/store/store.h"
#include "line/store/url.h"
#include "tests/support/machine_builder.h"
#include "tests/support/run_tool.h"
#include "tests/unit/line/line_test_db.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRepeats = 3;
constexpr int kStationBoards = 8;
constexpr double kDatabaseShareGoal = 0.01;
constexpr double kParallelGoal = 1.10;
constexpr double kCpuPerBoardGoalMs = 2.0;
constexpr int kManyBoards = 24;  // the largest station whose CPU is measured

// The station's machine: `boards` boards alternating Talvo2 (two ports) and
// TalvoMX (one port), 1024-byte EEPROMs with the 24Cxx transfer times.
// The arguments of `talvoline --db DATABASE pool add` for `count` addresses
// from `first`.
std::vector<std::string> pool_add(const std::string& database, unsigned long long first,
                                  unsigned long long count) {
    char range[2][16];
    std::snprintf(range[0], sizeof range[0], "%012llx", first);
    std::snprintf(range[1], sizeof range[1], "%012llx", first + count - 1);
    return {"--db", database, "pool", "add", range[0], range[1]};
}

std::string machine(int boards) {
    std::ostringstream m;
    m << "[host]\naccess_ns = 1000\nrealtime = true\n";
    for (int i = 0; i < boards; ++i) {
        const bool two = i % 2 == 0;
        char base[64];
        m << "\n[[adapter]]\nbus = " << i + 2 << "\ndevice = 0\nvendor_id = 0x1F5A\n"
          << "device_id = " << (two ? "0x7A20" : "0x7A40") << "\n"
          << "subsystem_vendor_id = 0x1F5A\nsubsystem_id = 0x0001\n"
          << "chip_id = " << (two ? "0xB3" : "0xB6") << "\nports = " << (two ? 2 : 1) << "\n"
          << "bars = [\"mem64\", \"io\"]\n";
        std::snprintf(base, sizeof base, "mem_base = 0x%X\nio_base = 0x%X\n",
                      0xFE000000u + static_cast<unsigned>(i) * 0x100000u,
                      0xE000u - static_cast<unsigned>(i) * 0x100u);
        m << base << "eeprom_size = 1024\neeprom_image = \"board" << i << ".eeprom\"\n"
          << "read_us = 165\nwrite_us = 5140\n";
    }
    return m.str();
}

struct Run {
    double elapsed = 0;
    double database = 0;
    double cpu = 0;
};

// One station run on fresh boards; nullopt-like status != 0 ends the bench.
Run station_run(int boards, const std::string& db, int repeat, const std::string& pc = "") {
    testsupport::TempDir dir;
    std::ofstream(dir.path() / "station.toml") << machine(boards);
    fs::copy_file(fs::path(TALVOVPD_EXAMPLES_DIR) / "master.raw", dir.path() / "master.raw");
    testsupport::RunOptions options;
    options.cwd = dir.path();
    options.env["TALVOVPD_SIM"] = "station.toml";
    if (!pc.empty()) options.env["TALVOLINE_MACHINE_ID"] = pc;
    options.timeout_seconds = 120;
    const std::string database = db.empty() ? (dir.path() / "line.db").string() : db;
    // A range of its own for every run, so that runs on one database never meet.
    const unsigned long long first =
        0x025f3c000000ULL + (static_cast<unsigned long long>(boards * 16 + repeat) << 8);
    auto add = testsupport::run_program(TALVOLINE_PATH, pool_add(database, first, 0x100), options);
    auto run = testsupport::run_program(
        TALVOLINE_PATH,
        {"--db", database, "program", "master.raw", "--station",
         "bench-" + std::to_string(boards) + "-" + std::to_string(repeat), "--json"},
        options);
    if (add.status != 0 || run.status != 0) {
        std::fprintf(stderr, "line bench: the station run failed:\n%s%s%s", add.err.c_str(),
                     run.out.c_str(), run.err.c_str());
        std::exit(1);
    }
    std::istringstream lines(run.out);
    Run result;
    for (std::string line; std::getline(lines, line);) {
        auto e = nlohmann::json::parse(line, nullptr, false);
        if (e.is_discarded() || e.value("event", "") != "summary") continue;
        result.elapsed = e.value("elapsed", 0.0);
        result.database = e.value("database", 0.0);
        result.cpu = e.value("cpu", -1.0);
    }
    return result;
}

Run median(int boards, const std::string& db, const std::string& pc = "") {
    std::vector<Run> runs;
    for (int r = 0; r < kRepeats; ++r) runs.push_back(station_run(boards, db, r, pc));
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.elapsed < b.elapsed; });
    return runs[runs.size() / 2];
}

constexpr long kHistoryBoards = 1000000;
constexpr const char* kHistoryPc = "bench-history-pc";
// The history's range, apart from the ranges of the runs (3 addresses a board).
constexpr long long kHistoryFirst = 0x025f3d000000LL;

// `db` (SQLite path or PostgreSQL URL) with kHistoryBoards boards on record:
// a fully used range, a used block and an "ok" record per board, in the
// slots of the station's boards, of a station of kHistoryPc.
void seed_history(const std::string& db) {
    talvoline::Store::open(db);  // the schema
    const bool pg = talvoline::is_postgresql_url(db);
    auto raw = pg ? talvoline::open_postgresql(talvoline::describe_postgresql(db))
                  : talvoline::open_sqlite(db);
    const std::string n = std::to_string(kHistoryBoards);
    const std::string first = std::to_string(kHistoryFirst);
    const std::string numbers =
        pg ? "SELECT i FROM generate_series(0, " + n + " - 1) AS g(i)"
           : "WITH RECURSIVE g(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM g WHERE i < " + n +
                 " - 1) SELECT i FROM g";
    const std::string mac_text =
        pg ? "lpad(to_hex(b.first_mac), 12, '0')" : "printf('%012x', b.first_mac)";
    const std::string slot_text =
        pg ? "lpad(to_hex(2 + b.id % 8), 2, '0') || ':00.0'" : "printf('%02x:00.0', 2 + b.id % 8)";
    raw->begin_write();
    raw->query(
        "INSERT INTO stations (name, host, pid, started, ended, machine) VALUES "
        "('history', 'bench', 1, 't', 't', ?)",
        {std::string(kHistoryPc)});
    raw->query("INSERT INTO ranges (first_mac, last_mac, added) VALUES (?, ?, 't')",
               {std::int64_t{kHistoryFirst}, std::int64_t{kHistoryFirst + 3 * kHistoryBoards - 1}});
    raw->query(
        "INSERT INTO blocks (range_id, first_mac, mac_count, state, station_id, slot, "
        "reserved, resolved) SELECT (SELECT MAX(id) FROM ranges), " +
            first +
            " + 3 * i, 3, 'used', (SELECT MAX(id) FROM stations), '02:00.0', 't', "
            "'t' FROM (" +
            numbers + ") n",
        {});
    raw->query(
        "INSERT INTO boards (block_id, machine, station, slot, chip, ports, mac, mac_count, "
        "started, finished, result) SELECT b.id, ?, 'history', " +
            slot_text + ", 'Talvo2', 2, " + mac_text +
            ", 3, 't', 't', 'ok' FROM blocks b WHERE b.first_mac >= " + first,
        {std::string(kHistoryPc)});
    raw->commit();
}

constexpr int kStartBoards = 100;
constexpr double kStartGoalMs = 20;

long long monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// `boards` two-port boards (Talvo2), 1024-byte EEPROMs at the 24Cxx pace.
std::string two_port_machine(int boards) {
    std::ostringstream m;
    m << "[host]\naccess_ns = 1000\nrealtime = true\n";
    for (int i = 0; i < boards; ++i) {
        char base[64];
        std::snprintf(base, sizeof base, "mem_base = 0x%X\nio_base = 0x%X\n",
                      0x80000000u + static_cast<unsigned>(i) * 0x100000u,
                      0xE000u - static_cast<unsigned>(i) * 0x100u);
        m << "\n[[adapter]]\nbus = " << i + 2 << "\ndevice = 0\nvendor_id = 0x1F5A\n"
          << "device_id = 0x7A20\nsubsystem_vendor_id = 0x1F5A\nsubsystem_id = 0x0001\n"
          << "chip_id = 0xB3\nports = 2\nbars = [\"mem64\", \"io\"]\n"
          << base << "eeprom_size = 1024\neeprom_image = \"board" << i << ".eeprom\"\n"
          << "read_us = 165\nwrite_us = 5140\n";
    }
    return m.str();
}

struct Start {
    double from_survey_ms = 0;  // the end of the survey to the last tool's exec
    double from_start_ms = 0;   // the command's start to the last tool's exec
};

// One station of kStartBoards boards on fresh boards and a fresh SQLite
// database, run by a copy of talvoline whose "talvovpd" beside it is the
// stand-in exec_stamp.cpp: each tool's exec is stamped before the real tool
// runs. The end of the survey is seen as the appearing of the run's work
// folder in TMPDIR, which the station makes right after the survey and the
// pool's checks (the claims, the look-up of the boards on record, the
// reservation and the tools' starts follow); a thread waiting on inotify
// stamps it.
Start start_run(int repeat) {
    testsupport::TempDir dir;
    const fs::path bin = dir.path() / "bin", tmp = dir.path() / "tmp";
    fs::create_directories(bin);
    fs::create_directories(tmp);
    fs::copy_file(TALVOLINE_PATH, bin / "talvoline");
    fs::copy_file(TALVOLINE_BENCH_STAMP_PATH, bin / "talvovpd");
    std::ofstream(dir.path() / "station.toml") << two_port_machine(kStartBoards);
    fs::copy_file(fs::path(TALVOVPD_EXAMPLES_DIR) / "master.raw", dir.path() / "master.raw");
    testsupport::RunOptions options;
    options.cwd = dir.path();
    options.env["TALVOVPD_SIM"] = "station.toml";
    options.env["TMPDIR"] = tmp.string();
    options.env["TALVOLINE_BENCH_STAMPS"] = (dir.path() / "stamps").string();
    options.env["TALVOLINE_BENCH_TOOL"] = TALVOVPD_TOOL_PATH;
    options.timeout_seconds = 120;
    const std::string talvoline = (bin / "talvoline").string();
    const std::string db = (dir.path() / "line.db").string();
    const unsigned long long first =
        0x025f3c400000ULL + (static_cast<unsigned long long>(repeat) << 12);
    auto add = testsupport::run_program(talvoline, pool_add(db, first, 0x1000), options);
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, tmp.c_str(), IN_CREATE) < 0) {
        std::perror("line bench: inotify");
        std::exit(1);
    }
    long long survey_end = 0;
    std::thread watcher([&] {
        char event[4096];
        if (read(watch, event, sizeof event) > 0) survey_end = monotonic_ns();
    });
    const long long started = monotonic_ns();
    auto run = testsupport::run_program(talvoline, {"--db", db, "program", "master.raw", "--json"},
                                        options);
    std::ofstream(tmp / "end");  // wakes the watcher of a run that made no folder
    watcher.join();
    close(watch);
    std::vector<long long> stamps;
    std::ifstream in(dir.path() / "stamps");
    for (long long t; in >> t;) stamps.push_back(t);
    if (add.status != 0 || run.status != 0 || stamps.size() != kStartBoards || survey_end == 0) {
        std::fprintf(stderr, "line bench: the start run failed (%zu tools started):\n%s%s%s",
                     stamps.size(), add.err.c_str(), run.out.c_str(), run.err.c_str());
        std::exit(1);
    }
    const long long last = *std::max_element(stamps.begin(), stamps.end());
    return {static_cast<double>(last - survey_end) / 1e6,
            static_cast<double>(last - started) / 1e6};
}

void share_figure(bench::Figures& figures, const std::string& backend, const Run& run,
                  const std::string& note = "") {
    const double share = run.database / run.elapsed;
    figures.add({"database share of a station's run, " + std::to_string(kStationBoards) +
                     " boards, " + backend + note,
                 bench::fixed(share * 100, 2) + " % (" + bench::fixed(run.database * 1000, 1) +
                     " ms of " + bench::fixed(run.elapsed, 2) + " s)",
                 "below 1 %", share < kDatabaseShareGoal});
}

constexpr int kOutageBoards = 1000;
constexpr double kSyncGoal = 1000;  // records per second

// The wall time of `talvoline lease sync` sending the records of
// kOutageBoards two-port boards programmed from the lease, on a fresh line
// in `db` (empty: a SQLite file); records per second.
double sync_rate(const std::string& db, int repeat) {
    testsupport::TempDir dir;
    testsupport::RunOptions options;
    options.cwd = dir.path();
    options.env["TALVOLINE_MACHINE_ID"] = "bench-sync-pc";
    options.timeout_seconds = 120;
    const std::string database = db.empty() ? (dir.path() / "line.db").string() : db;
    const std::string station = "sync-" + std::to_string(repeat);
    const std::string cache = (dir.path() / "lease.db").string();
    const unsigned long long first =
        0x025f3e000000ULL + (static_cast<unsigned long long>(repeat) << 16);
    const std::vector<std::vector<std::string>> setup = {
        pool_add(database, first, 0x10000),
        {"--db", database, "lease", "take", std::to_string(3 * kOutageBoards), "--station", station,
         "--cache", cache}};
    for (const auto& args : setup) {
        auto r = testsupport::run_program(TALVOLINE_PATH, args, options);
        if (r.status != 0) {
            std::fprintf(stderr, "line bench: %s\n", r.err.c_str());
            std::exit(1);
        }
    }
    {
        // The boards of the outage, as the station wrote them into its lease file.
        auto lease = talvoline::LeaseCache::open(cache);
        for (int i = 0; i < kOutageBoards; ++i) {
            char slot[16];
            std::snprintf(slot, sizeof slot, "%02x:00.0", 2 + i % 8);
            auto block = lease->give(slot, 3);
            talvoline::BoardRecord record;
            record.slot = slot;
            record.chip = "Talvo2";
            record.ports = 2;
            record.old_mac = "00:00:00:00:00:00";
            record.serial = "0000" + std::to_string(i);
            record.image_sha256 = std::string(64, 'a');
            record.started = talvoline::now_utc();
            lease->finish_block(*block, "used", record);
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto sync = testsupport::run_program(
        TALVOLINE_PATH, {"--db", database, "lease", "sync", "--station", station, "--cache", cache},
        options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (sync.status != 0 ||
        sync.out.find("sent " + std::to_string(kOutageBoards)) == std::string::npos) {
        std::fprintf(stderr, "line bench: the sync failed:\n%s%s", sync.out.c_str(),
                     sync.err.c_str());
        std::exit(1);
    }
    return kOutageBoards / seconds;
}

void sync_figure(bench::Figures& figures, const std::string& backend, const std::string& db) {
    std::vector<double> rates;
    for (int r = 0; r < kRepeats; ++r) rates.push_back(sync_rate(db, r));
    std::sort(rates.begin(), rates.end());
    const double rate = rates[rates.size() / 2];
    figures.add(
        {"records sent back after an outage of " + std::to_string(kOutageBoards) +
             " boards (lease sync, " + backend + ")",
         bench::fixed(rate, 0) + " records/s (" + bench::fixed(kOutageBoards / rate, 2) + " s)",
         "at least " + bench::fixed(kSyncGoal, 0) + " records/s", rate >= kSyncGoal});
}

// The start figure: the median of kRepeats runs.
void start_figure(bench::Figures& figures) {
    std::vector<Start> starts;
    for (int r = 0; r < kRepeats; ++r) starts.push_back(start_run(r));
    std::sort(starts.begin(), starts.end(),
              [](const Start& a, const Start& b) { return a.from_survey_ms < b.from_survey_ms; });
    const Start start = starts[starts.size() / 2];
    figures.add({"start of " + std::to_string(kStartBoards) +
                     " boards: the survey's end to the last tool's exec (SQLite)",
                 bench::fixed(start.from_survey_ms, 1) + " ms (" +
                     bench::fixed(start.from_start_ms, 1) + " ms from the command's start)",
                 "at most " + bench::fixed(kStartGoalMs, 0) + " ms",
                 start.from_survey_ms <= kStartGoalMs});
}

}  // namespace

// With --start, only the start figure.
int main(int argc, char** argv) {
    bench::Figures figures;
    if (argc > 1 && std::string(argv[1]) == "--start") {
        start_figure(figures);
        std::printf("\n%s", figures.table().c_str());
        return figures.all_met() ? 0 : 1;
    }
    const Run one = median(1, "");
    const Run eight = median(kStationBoards, "");
    share_figure(figures, "SQLite", eight);
    const double ratio = eight.elapsed / one.elapsed;
    figures.add({"wall time of a station of " + std::to_string(kStationBoards) +
                     " boards against one board (SQLite)",
                 bench::fixed(ratio, 3) + " (" + bench::fixed(eight.elapsed, 2) + " s / " +
                     bench::fixed(one.elapsed, 2) + " s)",
                 "at most 1.10", ratio <= kParallelGoal});
    // The station's processor time grows with its boards by what each one
    // costs it (its tool's start, its output, its records); the start of
    // the station itself (the program's loading, the database's opening, the
    // survey) is paid once, in the one-board run, and is the base.
    const Run twenty_four = median(kManyBoards, "");
    figures.add({"station CPU, 1 board (SQLite): the base, the station's start included",
                 bench::fixed(one.cpu * 1000, 1) + " ms", "(the base)", one.cpu >= 0});
    for (const Run* run : {&eight, &twenty_four}) {
        const int boards = run == &eight ? kStationBoards : kManyBoards;
        const double ms = (run->cpu - one.cpu) * 1000 / (boards - 1);
        figures.add(
            {"station CPU per board beyond the first, " + std::to_string(boards) +
                 " boards (SQLite)",
             bench::fixed(ms, 2) + " ms (" + bench::fixed(run->cpu * 1000, 1) + " ms in all)",
             "at most " + bench::fixed(kCpuPerBoardGoalMs, 0) + " ms",
             run->cpu >= 0 && ms <= kCpuPerBoardGoalMs});
    }
    testsupport::TempDir history;
    const std::string history_db = (history.path() / "history.db").string();
    seed_history(history_db);
    const std::string on_record = ", 1,000,000 boards on record";
    share_figure(figures, "SQLite", median(kStationBoards, history_db, kHistoryPc), on_record);
    sync_figure(figures, "SQLite", "");
    if (linetest::pg_server()) {
        sync_figure(figures, "PostgreSQL", linetest::pg_url(linetest::create_pg_database()));
        const Run pg = median(kStationBoards, linetest::pg_url(linetest::create_pg_database()));
        share_figure(figures, "PostgreSQL", pg);
        const std::string pg_history = linetest::pg_url(linetest::create_pg_database());
        seed_history(pg_history);
        share_figure(figures, "PostgreSQL", median(kStationBoards, pg_history, kHistoryPc),
                     on_record);
    } else {
        std::printf("(no PostgreSQL figure: %s is not set)\n", linetest::kPgUrlVariable);
    }
    start_figure(figures);
    std::printf("\n%s", figures.table().c_str());
    return figures.all_met() ? 0 : 1;
}
