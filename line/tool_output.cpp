// The parser of the tool's console: see tool_output.h. Step titles are
// recognised by the start of their line, as the tool prints them.
#include "line/tool_output.h"

#include <cstdlib>

namespace talvoline {
namespace {

constexpr int kDwordBytes = 4;

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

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
    if (!passed.empty() && passed.back() == phase_) passed.pop_back();
    return passed;
}

void ToolOutput::feed_out(std::string_view chunk) {
    for (char c : chunk) {
        if (c == '\n') {
            out_line_end();
            line_.clear();
            continue;
        }
        line_ += c;
        if (line_.size() == 1) out_line_start();
        out_char(c);
    }
}

// Called at each character, so that a step is seen when its title arrives
// and not when its line ends.
void ToolOutput::out_char(char c) {
    if (line_.size() < 24) out_line_start();
    // Only the transfer's own line counts: the lines after it have letters too.
    if (counting_) {
        if (c == 'w') ++writes_;
        if (c == 'r') ++reads_;
        const int dwords = eeprom_size_ / kDwordBytes;
        if (phase_ == Phase::programming && dwords > 0 && writes_ >= dwords && reads_ > writes_)
            enter_phase(Phase::verifying);
    }
}

void ToolOutput::out_line_start() {
    auto enter = [this](Phase p) {
        if (phase_ == p) return;
        enter_phase(p);
        writes_ = reads_ = 0;
    };
    if (starts_with(line_, "Detect EEPROM:")) {
        enter(Phase::sizing);
    } else if (starts_with(line_, "Open RAW file") || starts_with(line_, "Patch MAC address") ||
               starts_with(line_, "VPD Data")) {
        enter(Phase::image);
    } else if (starts_with(line_, "Reading EEPROM:")) {
        if (!counting_) enter(Phase::reading);
        counting_ = true;
    } else if (starts_with(line_, "Programming EEPROM:")) {
        if (!counting_) enter(Phase::programming);
        counting_ = true;
        writing_started_ = true;
    } else if (starts_with(line_, "Start config loader:")) {
        enter(Phase::loader);
    }
}

void ToolOutput::out_line_end() {
    counting_ = false;
    constexpr std::string_view kSize = "  - Size:    ";
    constexpr std::string_view kMac = "MAC Addr= ";
    if (starts_with(line_, kSize)) eeprom_size_ = std::atoi(line_.c_str() + kSize.size());
    if (auto at = line_.find(kMac); at != std::string::npos)
        shown_mac_ = line_.substr(at + kMac.size(), 17);
    if (ends_with(line_, " finished successfully")) {
        finished_ = true;
        phase_ = Phase::done;
    }
}

int ToolOutput::percent() const {
    const int dwords = eeprom_size_ / kDwordBytes;
    if (dwords == 0) return -1;
    int done = 0;
    switch (phase_) {
        case Phase::programming:
            done = writes_;
            break;
        case Phase::verifying:
            done = reads_ - writes_;
            break;
        case Phase::reading:
            done = reads_;
            break;
        default:
            return -1;
    }
    if (done < 0) done = 0;
    if (done > dwords) done = dwords;
    return done * 100 / dwords;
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
    if (error_line_.empty() && starts_with(line, "ERROR ")) error_line_ = line;
    last_err_ = line;
}

std::string ToolOutput::error() const {
    if (!error_line_.empty()) return error_line_;
    if (!err_partial_.empty()) return err_partial_;
    return last_err_;
}

}  // namespace talvoline
