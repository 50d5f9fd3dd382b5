// `talvoline program`: a station's run over the boards of this PC.
//
// The parent process alone talks to the database; every board is worked on
// by the tool itself, `talvovpd -P IMAGE -M FIRST -s SLOT -v -w`, run as a
// worker process of its own (the talvovpd installed beside talvoline), so
// the line takes the very code path an operator's run takes, and a crash or
// a hang of one board takes neither the others nor the database with it.
// (Running the tool's binary rather than its sources linked in keeps that
// path one: the same process set-up, signal handling, adapter lock and exit.)
// The parent learns a board's phase from the tool's verbose and debug
// output (tool_output.h) and its result from the exit status, the success
// line and the MAC address the tool shows at the end.
//
// A board's block is reserved and committed before its worker starts. It is
// used when the tool succeeded and shows the block's first address; it is
// released when the tool failed before programming began (scan, open,
// sizing, which puts back what it writes, the image and the patch), and
// spoiled when it failed later. The record goes into the same transaction;
// boards that verify together share one transaction.
// A tool run that finds its adapter held by another run changes nothing; the
// worker then waits and tries again (up to kBusyWaitLimit), keeping its block.
//
// Workers get SIGTERM when the station dies, however it dies, and stop at
// the tool's next safe point. The next run of the same station (its name)
// settles the blocks the dead run left reserved: the board in the block's
// slot is read with `talvovpd -R` (waiting while a stopping worker still
// holds it) and compared with what programming the run's image with that
// block gives; equal, the block is used and the board is on record,
// otherwise the block is spoiled. Blocks of other stations are left to
// their own next run: only that station can look at those boards.
//
// With a lease (ProgramOptions::lease, station_lease.cpp) the station also
// keeps addresses in a lease file of its own and goes on from it while the
// database does not answer: blocks given from the file, records written
// there first and sent back by the lease keeper (lease_keeper.h).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "line/store/store.h"

namespace talvoline {

struct ProgramOptions {
    std::string image;
    std::string station;             // empty: the host's name
    std::vector<std::string> slots;  // -s patterns; empty: every adapter
    int jobs = 0;                    // boards at once; 0: all
    int low = 100;                   // warn below this many free addresses
    bool again = false;
    bool json = false;
    // Boards of one survey that show the same address: stop the run before
    // any board is touched (else each is programmed anew).
    bool stop_on_duplicates = false;
    // A lease (docs/talvoline.md): keep up to `lease` addresses in the
    // station's lease file `cache` (empty: talvoline-lease-STATION.db),
    // refilled below `lease_low` (-1: a quarter of the lease), and program
    // from it while the database does not answer (`lease_always`: always).
    int lease = 0;  // 0: no lease
    int lease_low = -1;
    std::string cache;
    bool lease_always = false;
    std::string database;        // the database text, for a new connection after an outage
    std::string offline_reason;  // the database could not be opened at the start
    // When the command began, and the time the database's opening took
    // (the summary reports the run's time and the database's share of it).
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    double open_seconds = 0;
};

// Runs the station; returns the exit status (0: every board succeeded or was
// skipped). Throws CommandFailed (commands.h) or StoreError before any board
// is touched when the image or the database is not usable. `store` is null
// only with a lease, when the database could not be opened.
int run_program(Store* store, const ProgramOptions& options);

}  // namespace talvoline
