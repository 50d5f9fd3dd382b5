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
#include "line/station.h"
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
    StationRun(Store& store, const ProgramOptions& options)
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

    Store& store_;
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
};

}  // namespace talvoline::run
