// The three ways of showing a run; see display.h.
#include "line/display.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "line/safe_text.h"
#include "line/store/store.h"

namespace talvoline {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kPercentStep = 10;

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

nlohmann::json event(const char* name) {
    return {{"event", name}, {"time", now_utc()}};
}

// The terminal's size; 0 for what it does not tell.
struct TermSize {
    size_t rows = 0;
    size_t cols = 0;
};

TermSize terminal_size() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {};
    return {ws.ws_row, ws.ws_col};
}

// `line` cut to fit `cols` columns less one (a line that fills the last
// column makes some terminals wrap, and the cursor-up count would be off);
// never inside a UTF-8 sequence.
std::string fit_width(std::string line, size_t cols) {
    if (cols == 0 || line.size() < cols) return line;
    size_t cut = cols - 1;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    return line;
}

// Which slots a clipped screen shows first: the boards being worked on, then
// the failed ones (the operator acts on them), the waiting ones, and last
// those that are finished without a problem.
int shown_rank(const SlotView& v) {
    if (v.result.empty()) return v.phase == Phase::queued ? 2 : 0;
    if (v.result == "failed" || v.result == "left") return 1;
    return 3;
}

}  // namespace

Display::Mode Display::choose(bool json) {
    if (json) return Mode::json;
    return isatty(STDOUT_FILENO) ? Mode::live : Mode::plain;
}

Display::~Display() {
    if (mode_ == Mode::live && !closed_) redraw(true);
    std::fflush(stdout);
}

// Texts from outside (a tool's error line, a file name in it) may hold bytes
// that are not UTF-8: they are written as U+FFFD, never ending the run.
void Display::emit(const nlohmann::json& event) {
    std::printf("%s\n", json_line(event).c_str());
    std::fflush(stdout);
}

// A line of its own: above the live lines on a terminal.
void Display::plain(const std::string& line) {
    if (mode_ == Mode::live) {
        for (size_t i = 0; i < drawn_; ++i) std::printf("\033[A\r\033[K");
        drawn_ = 0;
        std::printf("%s\n", line.c_str());
        redraw();
        return;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Slot, chip, addresses, elapsed time and the state. When the line does not
// fit `cols` with the state's head (the phase and percent, or the result),
// the addresses go first, so that what the board is doing still shows.
std::string Display::live_line(const SlotView& v, size_t cols) const {
    std::string state = v.result.empty() ? phase_name(v.phase) : v.result;
    if (v.result.empty() && v.percent >= 0) state += " " + std::to_string(v.percent) + " %";
    const size_t head = state.size();
    if (v.result == "failed" && !v.error.empty()) state += ": " + v.error;
    char line[256];
    std::snprintf(line, sizeof line, "%-8s %-9s %-21s %7s  ", v.slot.c_str(), v.chip.c_str(),
                  v.macs.empty() ? "-" : v.macs.c_str(), seconds(v.elapsed).c_str());
    if (cols != 0 && std::string_view(line).size() + head >= cols)
        std::snprintf(line, sizeof line, "%-8s %-9s %7s  ", v.slot.c_str(), v.chip.c_str(),
                      seconds(v.elapsed).c_str());
    return line + state;
}

// Live lines for every slot when the terminal has room for them; otherwise
// the rows that fit less one, chosen by shown_rank() and kept in slot order,
// and a last line counting the slots not shown. Every line is cut to the
// terminal's width, so each takes exactly one row and the cursor-up count
// stays right. With `all` (the final picture) every slot is printed and the
// lines scroll into the terminal's history.
void Display::redraw(bool all) {
    const TermSize size = terminal_size();
    std::vector<std::string> lines;
    const size_t room = size.rows > 1 ? size.rows - 1 : 1;  // the cursor's row stays free
    if (all || size.rows == 0 || views_.size() <= room) {
        for (const SlotView& v : views_) lines.push_back(live_line(v, size.cols));
    } else {
        std::vector<size_t> order(views_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return shown_rank(views_[a]) < shown_rank(views_[b]);
        });
        order.resize(room - 1);
        std::sort(order.begin(), order.end());
        std::vector<bool> shown(views_.size(), false);
        for (size_t i : order) {
            shown[i] = true;
            lines.push_back(live_line(views_[i], size.cols));
        }
        int running = 0, queued = 0, ok = 0, failed = 0, other = 0;
        for (size_t i = 0; i < views_.size(); ++i) {
            if (shown[i]) continue;
            const SlotView& v = views_[i];
            if (v.result.empty())
                ++(v.phase == Phase::queued ? queued : running);
            else if (v.result == "ok")
                ++ok;
            else if (v.result == "failed")
                ++failed;
            else
                ++other;  // skipped, left
        }
        lines.push_back("... " + std::to_string(views_.size() - order.size()) + " more slots: " +
                        std::to_string(running) + " running, " + std::to_string(queued) +
                        " queued, " + std::to_string(ok) + " ok, " + std::to_string(failed) +
                        " failed, " + std::to_string(other) + " skipped or left");
    }
    for (size_t i = 0; i < drawn_; ++i) std::printf("\033[A");
    for (const std::string& line : lines)
        std::printf("\r\033[K%s\n", fit_width(line, size.cols).c_str());
    // Rows of an earlier, longer picture below the new one are cleared.
    if (drawn_ > lines.size()) {
        std::printf("\033[J");
    }
    drawn_ = all ? 0 : lines.size();
    std::fflush(stdout);
    last_draw_ = std::chrono::steady_clock::now();
}

// A change of a slot's line on a terminal: drawn now when nothing is on the
// screen yet or the picture is older than kRedrawEvery, else by the next
// tick(). A station starting or finishing many boards at once redraws a few
// times, not once per board (a hundred boards' picture drawn a hundred times
// over).
void Display::refresh() {
    if (drawn_ == 0 || std::chrono::steady_clock::now() - last_draw_ >= kRedrawEvery) redraw();
}

void Display::add_slot(const SlotView& view, const std::string& shown_mac) {
    views_.push_back(view);
    switch (mode_) {
        case Mode::live:  // drawn with the first change of a slot, all of them at once
            break;
        case Mode::plain:
            plain(view.slot + " " + view.chip + ", " + std::to_string(view.ports) +
                  (view.ports == 1 ? " port" : " ports") + ", shows " + shown_mac);
            break;
        case Mode::json: {
            auto e = event("board");
            e["slot"] = view.slot;
            e["chip"] = view.chip;
            e["ports"] = view.ports;
            e["mac"] = shown_mac;
            emit(e);
            break;
        }
    }
}

void Display::skipped(size_t i, const std::string& mac) {
    SlotView& v = views_.at(i);
    v.result = "skipped";
    v.macs = mac;
    if (mode_ == Mode::json) {
        auto e = event("skipped");
        e["slot"] = v.slot;
        e["mac"] = mac;
        emit(e);
    } else if (mode_ == Mode::plain) {
        plain(v.slot + ": skipped, programmed already with " + mac + " (--again programs it anew)");
    } else {
        refresh();
    }
}

void Display::reserved(size_t i, const std::string& first, int count, bool leased) {
    SlotView& v = views_.at(i);
    v.macs = first + (count > 1 ? " +" + std::to_string(count - 1) : "");
    v.first = first;
    v.count = count;
    if (mode_ == Mode::json) {
        auto e = event("reserved");
        e["slot"] = v.slot;
        e["mac"] = first;
        e["count"] = count;
        if (leased) e["lease"] = true;
        emit(e);
    } else if (mode_ == Mode::plain) {
        plain(v.slot + ": reserved " + v.macs + (leased ? " (from the lease)" : ""));
    } else {
        refresh();
    }
}

void Display::progress(size_t i, Phase phase, int percent, double elapsed) {
    SlotView& v = views_.at(i);
    if (phase == Phase::done) phase = v.phase;  // the result says it
    const bool new_phase = phase != v.phase;
    const bool new_step =
        percent >= 0 && (v.percent < 0 || percent / kPercentStep != v.percent / kPercentStep);
    v.elapsed = elapsed;
    if (!new_phase && percent == v.percent) return;
    v.phase = phase;
    v.percent = percent;
    if (mode_ == Mode::json) {
        if (!new_phase && !new_step) return;
        auto e = event("phase");
        e["slot"] = v.slot;
        e["phase"] = phase_name(phase);
        e["percent"] = percent;
        e["elapsed"] = elapsed;
        emit(e);
    } else if (mode_ == Mode::plain) {
        if (new_phase && phase != Phase::starting) plain(v.slot + ": " + phase_name(phase));
    } else {
        refresh();
    }
}

void Display::done(size_t i, bool ok, double elapsed, const std::string& error) {
    SlotView& v = views_.at(i);
    v.result = ok ? "ok" : "failed";
    v.error = error;
    v.elapsed = elapsed;
    if (mode_ == Mode::json) {
        auto e = event("done");
        e["slot"] = v.slot;
        e["result"] = v.result;
        e["mac"] = v.first.empty() ? nlohmann::json(nullptr) : nlohmann::json(v.first);
        e["count"] = v.count;
        e["elapsed"] = elapsed;
        e["error"] = error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error);
        emit(e);
    } else if (mode_ == Mode::plain) {
        plain(v.slot + ": " + v.result + (v.macs.empty() ? "" : " " + v.macs) + ", " +
              seconds(elapsed) + (error.empty() ? "" : ": " + error));
    } else {
        refresh();
    }
}

void Display::left(size_t i) {
    SlotView& v = views_.at(i);
    v.result = "left";
    v.error = "no block: pool exhausted";
    if (mode_ == Mode::json) {
        auto e = event("left");
        e["slot"] = v.slot;
        emit(e);
    } else if (mode_ == Mode::plain) {
        plain(v.slot + ": left untouched, the pool has no block for it");
    } else {
        refresh();
    }
}

void Display::resolved(const std::string& slot, const std::string& first, int count, bool used) {
    if (mode_ == Mode::json) {
        auto e = event("resolved");
        e["slot"] = slot;
        e["mac"] = first;
        e["count"] = count;
        e["state"] = used ? "used" : "spoiled";
        emit(e);
        return;
    }
    plain(slot + ": block " + first + " (" + std::to_string(count) +
          ") of an earlier run that ended " +
          (used ? "is used: the board verifies holding it" : "is spoiled"));
}

void Display::warning(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "talvoline: warning: %s\n", text.c_str());
    if (mode_ == Mode::json) {
        auto e = event("warning");
        e["text"] = text;
        emit(e);
    }
}

namespace {

// The processor time of this process alone, user and system, in seconds:
// not its workers'.
double own_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

}  // namespace

void Display::summary(int ok, int failed, int skipped, int left, int status, double elapsed,
                      double database) {
    if (mode_ == Mode::json) {
        auto e = event("summary");
        e["ok"] = ok;
        e["failed"] = failed;
        e["skipped"] = skipped;
        e["left"] = left;
        e["status"] = status;
        e["elapsed"] = elapsed;
        e["database"] = database;
        e["cpu"] = own_cpu_seconds();
        emit(e);
        return;
    }
    const std::string line = "programmed " + std::to_string(ok) + ", failed " +
                             std::to_string(failed) + ", skipped " + std::to_string(skipped) +
                             ", left " + std::to_string(left);
    if (mode_ == Mode::live) {  // below the final state of every slot
        redraw(true);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        closed_ = true;
        return;
    }
    plain(line);
}

void Display::tick(const std::vector<double>& elapsed) {
    if (mode_ != Mode::live) return;
    for (size_t i = 0; i < elapsed.size() && i < views_.size(); ++i)
        if (views_[i].result.empty() && elapsed[i] >= 0) views_[i].elapsed = elapsed[i];
    refresh();
}

}  // namespace talvoline
