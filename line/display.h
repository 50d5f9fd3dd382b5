// How `program` shows a station's run: on a terminal a live line per slot,
// rewritten in place (slot, chip, phase with its percent, the addresses,
// elapsed time, result), clipped to the terminal's size (see redraw()) and
// printed in full at the end; otherwise plain lines, one per step of a board;
// with --json one JSON object per event and line, for a line controller.
//
// JSON events (every object has "event" and "time", UTC):
//   board      a board found: slot, chip, ports, mac (what it shows now)
//   skipped    on record and still holding its address: slot, mac
//   reserved   a block for a board: slot, mac (first), count; lease (true)
//              for a block from the station's lease
//   phase      slot, phase, percent (-1: none), elapsed (s); one per phase
//              and per 10 % of a transfer
//   done       slot, result ("ok" or "failed"), mac, count, elapsed, error
//   left       no block for the board (pool exhausted): slot
//   resolved   a dead station's block settled: slot, mac, count, state
//              ("used" or "spoiled")
//   warning    text
//   summary    ok, failed, skipped, left, status, elapsed (s), database (s
//              of elapsed spent in database calls, the opening included,
//              not the loading of the PostgreSQL module)
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "line/tool_output.h"

namespace talvoline {

struct SlotView {
    std::string slot;
    std::string chip;
    int ports = 1;
    std::string macs;   // "02:5f:3c:00:00:00 +2", empty before a block
    std::string first;  // the block's first address and its size
    int count = 0;
    Phase phase = Phase::queued;
    int percent = -1;
    double elapsed = 0;  // seconds
    std::string result;  // "", "ok", "failed", "skipped", "left"
    std::string error;
};

class Display {
public:
    enum class Mode { live, plain, json };
    // live when standard output is a terminal, unless json.
    static Mode choose(bool json);
    explicit Display(Mode mode) : mode_(mode) {}
    ~Display();

    // A slot shown from now on (live: its line).
    void add_slot(const SlotView& view, const std::string& shown_mac);
    void skipped(size_t i, const std::string& mac);
    // `leased`: given from the station's lease, not by the database.
    void reserved(size_t i, const std::string& first, int count, bool leased = false);
    // The phase or percent of slot i may have changed.
    void progress(size_t i, Phase phase, int percent, double elapsed);
    void done(size_t i, bool ok, double elapsed, const std::string& error);
    void left(size_t i);
    void resolved(const std::string& slot, const std::string& first, int count, bool used);
    void warning(const std::string& text);
    // `elapsed`: the whole run; `database`: of that, the time in database calls.
    void summary(int ok, int failed, int skipped, int left, int status, double elapsed,
                 double database);
    // Redraws the live lines at most every 100 ms (elapsed times move on).
    void tick(const std::vector<double>& elapsed);

private:
    void emit(const nlohmann::json& event);  // one line of the JSON stream
    void plain(const std::string& line);
    void redraw(bool all = false);
    void refresh();
    std::string live_line(const SlotView& v, size_t cols) const;

    Mode mode_;
    std::vector<SlotView> views_;
    size_t drawn_ = 0;     // live lines on the screen (rewritten by the next redraw)
    bool closed_ = false;  // the summary stands below the final lines
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace talvoline
