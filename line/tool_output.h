// What a worker's tool run is doing, read from its verbose and debug output
// (-v -w) as it comes: the step it is in, how far an EEPROM transfer has
// got, whether the EEPROM has been written to yet, the MAC address it shows
// at the end, and its error line.
//
// The tool prints the title of each step before the step's work and, with
// -w, one "w" for every double word it writes and one "r" for every double
// word it reads; programming writes each double word and reads it back, then
// reads the whole EEPROM once more to verify it. Standard output of the
// tool is unbuffered, so each of them arrives as it happens.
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
    void out_line_start();
    void out_char(char c);
    void out_line_end();
    void err_line(const std::string& line);

    Phase phase_ = Phase::starting;
    std::vector<Phase> passed_;  // steps entered since take_passed()
    std::string line_;           // the current line of standard output
    std::string err_partial_;
    std::string error_line_;
    std::string last_err_;
    std::string shown_mac_;
    int eeprom_size_ = 0;
    int writes_ = 0;
    int reads_ = 0;
    bool counting_ = false;  // on the line of a transfer: its w and r count
    bool writing_started_ = false;
    bool finished_ = false;
    bool busy_ = false;
};

}  // namespace talvoline
