// The station's run, shared by the files that make it: station.cpp (the
// event loop, claims, programming), station_record.cpp (boards on record and
// when one is skipped), station_settle.cpp (blocks a dead run left reserved)
// and station_stop.cpp (the graceful stop).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "line/display.h"
#include "line/lease_keeper.h"
#include "line/station.h"
#include "line/store/lease_cache.h"
#include "line/store/store.h"
#include "line/survey.h"
#include "line/worker.h"
#include "talvoimg/patch_file.h"

namespace talvoline::run {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How long a worker waits for an adapter that another run holds (a worker of
// a station that died, stopping at its next safe point), and how often it
// tries again meanwhile.
constexpr auto kBusyWaitLimit = std::chrono::seconds(120);
constexpr auto kBusyRetry = std::chrono::milliseconds(200);
extern volatile std::sig_atomic_t stop_signal;  // the signal that asks the run to stop

// Stop requests end the run at the next point between workers' events.
void install_stop_handlers();

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The serial number of an image's VPD, empty when it has none.
std::string serial_of(const std::vector<std::uint8_t>& image);

// One board and what the run does with it.
struct Slot {
    Board board;
    std::deque<Reservation> dead;  // blocks of an earlier run to settle first
    bool finished = false;
    bool settled_used = false;  // a dead run's block verified on the board this run
    Mac settled_mac = 0;
    bool claimed = false;                  // this station holds the board's claim
    bool claim_released = false;           // ... and has given it up again
    bool program_anew = false;             // not to be skipped: the look found it not its record's
    std::optional<BoardRecord> on_record;  // the record a check compares the board with
    std::optional<Clock::time_point> claim_wait_since;  // another station held the claim
};

using Stage = Worker::Stage;
using Job = Worker::Job;

class StationRun {
public:
    StationRun(Store* store, const ProgramOptions& options)
        : store_(store),
          options_(options),
          display_(Display::choose(options.json)),
          db_seconds_(options.open_seconds) {}

    int run();

private:
    void prepare();
    void settle_dead_blocks_without_board();
    void find_same_addresses(const std::vector<Board>& all);
    void refuse_image_address_in_pool();
    void start_ready();
    void start_settling(size_t slot);
    void start_tool(Worker& w, Stage stage);
    void retry(Worker& w);
    bool unreadable(size_t slot);
    bool skip_settled(size_t slot);
    void fail_untouched(size_t slot, const std::string& error);
    enum class Claimed { ready, later };
    Claimed claim(size_t slot, Store::Claim got);
    void look(const std::vector<size_t>& slots, std::vector<size_t>& to_program);
    void reserve_and_start(const std::vector<size_t>& slots);
    void finish_check(Worker& w, int status);
    void release_claims();
    void after_probe(Worker& w);
    void give_up(Worker& w, const std::string& error);
    void stopped_while_waiting(Worker& w);
    bool on_this_pc(const Reservation& r) const;
    void handle_events();
    void step(Worker& w);
    void tool_ended(Worker& w, int status);
    void finish_program(Worker& w, int status);
    void finish_resolve(Worker& w, int status);
    void finish_read_back(Worker& w, int status);
    std::optional<tv::talvoimg::Bytes> programmed_image(const Reservation& block, int ports,
                                                        const std::string& dump) const;
    void record_verified();
    BoardRecord record_for(const Worker& w) const;
    void check_low();
    std::string new_dump_file();
    std::string tool_error(const Worker& w, int status) const;
    // --- the lease (station_lease.cpp)
    bool leasing() const { return options_.lease > 0; }
    // Blocks come from the lease now (and records go to it first).
    bool from_lease() const { return leasing() && (offline_ || options_.lease_always); }
    void open_lease();
    void check_lease_low();
    void go_offline(const std::string& why);
    void reconnect();
    void watch_keeper();
    void finish_lease();
    std::uint64_t lease_left();
    // Runs a call of the database: true when it went through. In a run with
    // a lease a failure takes the station off the database (false) instead
    // of ending the run; without one it throws as ever.
    template <class Call>
    bool try_database(Call call) {
        if (offline_ || !store_) return false;
        try {
            timed(call);
            return true;
        } catch (const StationRefused&) {
            throw;
        } catch (const StoreError& e) {
            if (!leasing()) throw;
            go_offline(e.what());
            return false;
        }
    }
    std::vector<std::optional<Reservation>> reserve_for(
        const std::vector<std::pair<std::string, int>>& wanted);
    std::vector<Store::Claim> claims_for(const std::vector<std::string>& slots);
    std::vector<Reservation> dead_blocks();
    std::vector<std::optional<BoardRecord>> records_of_slots(const std::vector<std::string>& slots);
    void commit_verified(const std::vector<std::pair<Reservation, BoardRecord>>& boards);
    // A block's end with the board's failure: "spoiled" or "released".
    void end_block(const Reservation& block, const char* outcome, const BoardRecord& rec);
    void record_failure(const BoardRecord& rec);
    bool settle_used(const Reservation& block, const BoardRecord& rec);
    bool settle_spoiled(const Reservation& block);

    // Runs a call of the store, adding its time to db_seconds_.
    template <class Call>
    auto timed(Call call) {
        const auto t = Clock::now();
        struct Add {
            double& sum;
            Clock::time_point t;
            ~Add() { sum += seconds_since(t); }
        } add{db_seconds_, t};
        return call();
    }

    Store* store_;  // null while a run with a lease has never reached the database
    const ProgramOptions& options_;
    Display display_;
    std::vector<std::uint8_t> image_;
    std::string image_arg_, image_sha_, tool_;
    std::string station_name_;
    std::string machine_;  // this PC's identity
    fs::path work_dir_;
    std::vector<Slot> slots_;
    std::deque<size_t> queue_;
    std::deque<Worker> workers_;
    // Boards that verified, waiting for the commit they share.
    struct Verified {
        size_t slot;
        Reservation block;
        BoardRecord record;
        double elapsed;
    };
    std::vector<Verified> verified_;
    Clock::time_point first_verified_{};
    std::vector<Range> ranges_;  // of the pool, as the run began
    int ok_ = 0, failed_ = 0, skipped_ = 0, left_ = 0;
    bool warned_low_ = false;
    double db_seconds_ = 0;  // spent in the database
    int next_dump_ = 0;
    // The lease: its file, the keeper process, and whether the database is
    // out of reach (the station programs from the lease then).
    std::unique_ptr<LeaseCache> cache_;
    std::unique_ptr<LeaseKeeper> keeper_;
    std::unique_ptr<Store> reopened_;  // the connection made after an outage
    bool offline_ = false;
    std::string offline_reason_;  // why, when the database went away before the lease file opened
    bool warned_lease_low_ = false;
    bool warned_lease_out_ = false;
};

}  // namespace talvoline::run
