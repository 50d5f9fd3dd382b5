// The parser of a worker's tool run: see tool_output.h.
#include "line/tool_output.h"

#include <algorithm>
#include <cstdlib>

namespace talvoline {
namespace {

// compare() clamps the prefix length to the text, so a text shorter than the prefix compares
// unequal and nothing is read past its end.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, std::string_view suffix) {
    // The size test must come first: for a shorter text the subtraction would wrap and compare()
    // would throw out_of_range.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// These words are also what progress_line() matches the stream against, so changing one changes
// which lines are recognised.
const char* phase_name(Phase phase) {
    switch (phase) {
        case Phase::queued:
            return "queued";
        case Phase::waiting:
            return "waiting";
        case Phase::starting:
            return "starting";
        case Phase::sizing:
            return "sizing";
        case Phase::image:
            return "image";
        case Phase::reading:
            return "reading";
        case Phase::programming:
            return "programming";
        case Phase::verifying:
            return "verifying";
        case Phase::loader:
            return "loader";
        case Phase::done:
            return "done";
    }
    return "?";
}

void ToolOutput::enter_phase(Phase p) {
    phase_ = p;
    if (p != Phase::done) passed_.push_back(p);
}

std::vector<Phase> ToolOutput::take_passed() {
    std::vector<Phase> passed;
    passed.swap(passed_);
    // The step still current is left to phase(). If sizing, image and reading arrive in one piece,
    // this returns sizing and image; after a move to done nothing is dropped, as done is not
    // recorded.
    if (!passed.empty() && passed.back() == phase_) passed.pop_back();
    return passed;
}

void ToolOutput::feed_out(std::string_view chunk) {
    for (char c : chunk) {
        if (c == '\n') {
            // A line may be split over several chunks: line_ carries its start to the next call,
            // and it is examined only once its newline arrives.
            out_line_end();
            line_.clear();
            continue;
        }
        line_ += c;
    }
}

void ToolOutput::out_line_end() {
    constexpr std::string_view kMac = "MAC Addr= ";
    // 17 characters are six two-digit bytes and five colons. A later identity line replaces the
    // earlier address.
    if (auto at = line_.find(kMac); at != std::string::npos)
        shown_mac_ = line_.substr(at + kMac.size(), 17);
    if (ends_with(line_, " finished successfully")) finished_ = true;
}

void ToolOutput::feed_progress(std::string_view chunk) {
    for (char c : chunk) {
        if (c != '\n') {
            progress_partial_ += c;
            continue;
        }
        progress_line(progress_partial_);
        progress_partial_.clear();
    }
}

// "<phase> <percent>": a phase's first line enters it, the others move its
// percent (a phase that follows itself, as the RAW file's reading and the
// MAC patch, is one step). A phase the station does not know is passed over.
void ToolOutput::progress_line(const std::string& line) {
    // queued, waiting and starting are absent, so the stream cannot enter them.
    constexpr Phase kStreamPhases[] = {Phase::sizing,      Phase::image,     Phase::reading,
                                       Phase::programming, Phase::verifying, Phase::loader,
                                       Phase::done};
    const size_t space = line.find(' ');
    if (space == std::string::npos) return;
    const std::string name = line.substr(0, space);
    const int percent = std::atoi(line.c_str() + space + 1);
    for (Phase p : kStreamPhases) {
        if (name != phase_name(p)) continue;
        const bool transfer =
            p == Phase::reading || p == Phase::programming || p == Phase::verifying;
        if (p != phase_) {
            enter_phase(p);
            if (p == Phase::programming) writing_started_ = true;
        }
        // "programming 130" gives 100, "image 50" gives -1.
        percent_ = transfer ? std::clamp(percent, 0, 100) : -1;
        return;
    }
}

int ToolOutput::percent() const {
    return percent_;
}

void ToolOutput::feed_err(std::string_view chunk) {
    for (char c : chunk) {
        if (c != '\n') {
            err_partial_ += c;
            continue;
        }
        err_line(err_partial_);
        err_partial_.clear();
    }
}

void ToolOutput::err_line(const std::string& line) {
    if (line.empty()) return;
    if (line.find("is in use by another run") != std::string::npos) busy_ = true;
    // The first ERROR line is kept, while last_err_ moves on with each non-empty line.
    if (error_line_.empty() && starts_with(line, "ERROR ")) error_line_ = line;
    last_err_ = line;
}

std::string ToolOutput::error() const {
    // An unterminated tail is newer than last_err_, so it goes before it, but not before a
    // complete ERROR line.
    if (!error_line_.empty()) return error_line_;
    if (!err_partial_.empty()) return err_partial_;
    return last_err_;
}

}  // namespace talvoline
