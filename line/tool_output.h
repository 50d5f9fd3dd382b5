// What a worker's tool run is doing, as it comes: the step it is in and how
// far an EEPROM transfer has got, from the tool's progress stream ("phase
// percent" lines, see talvovpd(1)); whether the EEPROM has been written to
// yet (its programming phase began); the success line and the MAC address it
// shows at the end, from its verbose output (-v); and its error line.
//
// The station reads the tool's console only for those lines: the tool
// started by the station is the one installed beside it, which always
// writes the stream, so the console's debug characters (-w, one for every
// double word moved) are neither asked for nor parsed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvoline {

enum class Phase {
    queued,
    waiting,
    starting,
    sizing,
    image,
    reading,
    programming,
    verifying,
    loader,
    done
};

const char* phase_name(Phase phase);

class ToolOutput {
public:
    void feed_out(std::string_view chunk);
    void feed_err(std::string_view chunk);
    void feed_progress(std::string_view chunk);

    Phase phase() const { return phase_; }
    // The steps the run entered and left again since the last call, in
    // order: output that arrives in one piece may hold several of them.
    std::vector<Phase> take_passed();
    // Percent of the current transfer (programming, verifying, reading); -1
    // when the phase has none.
    int percent() const;
    // True once programming has begun: the tool may have written part of
    // the new image.
    bool writing_started() const { return writing_started_; }
    // True when the run printed its success line.
    bool finished() const { return finished_; }
    // The MAC address the identity line showed ("02:5f:..."), empty before it.
    const std::string& shown_mac() const { return shown_mac_; }
    // The first "ERROR nnn: ..." line of standard error, else its last line.
    std::string error() const;
    // True when the tool found the adapter held by another run (it then
    // changed nothing).
    bool adapter_busy() const { return busy_; }

private:
    void enter_phase(Phase p);
    void out_line_end();
    void err_line(const std::string& line);
    void progress_line(const std::string& line);

    Phase phase_ = Phase::starting;
    std::vector<Phase> passed_;  // steps entered since take_passed()
    std::string line_;           // the current line of standard output
    std::string progress_partial_;
    std::string err_partial_;
    std::string error_line_;
    std::string last_err_;
    std::string shown_mac_;
    int percent_ = -1;  // of the current phase's transfer, -1 for none
    bool writing_started_ = false;
    bool finished_ = false;
    bool busy_ = false;
};

}  // namespace talvoline
