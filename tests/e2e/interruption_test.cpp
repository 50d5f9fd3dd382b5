// A run asked to stop: the simulated machine sends the run SIGINT, SIGTERM,
// SIGHUP or SIGQUIT right after a chosen register or configuration write
// (signal_after_writes), at points swept through each critical stretch and
// the gaps between them, for each command that touches the EEPROM.
//
// What must hold, against a clean run of the same command (the reference):
// - inside a stretch (from the write that opens its window up to the one
//   that closes it) the run goes on exactly as the reference until the
//   window is closed, and then stops;
// - outside one it stops at once: no window opens after the signal, nothing
//   more is written to the EEPROM, at most the transfer under way ends;
// - after the last safe point (the close of the library) it ends as the
//   reference does;
// - a stopped run ends with "ERROR 020: Interrupted by SIG..., stopped at a
//   safe point" and status 1; the EEPROM holds the old image before the
//   program window opened and the whole new one after; the trace shows no
//   protected write outside a window; and a -P afterwards succeeds.
#include <algorithm>
#include <cstdio>
#include <set>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;
using Image = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr const char* kWindowOpen = "reg.w8 0158 02";      // test control: write window opened
constexpr const char* kWindowClose = "reg.w8 0158 01";     // and closed
constexpr const char* kVpdAddressWrite = "reg.w16 1c52 ";  // starts an EEPROM transfer

bool starts_with(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0;
}

// A write as the machine counts it: one trace line of a configuration,
// register or unclaimed memory write (the runs here use the memory mapping).
bool is_write(const std::string& line) {
    return starts_with(line, "cfg.w") || starts_with(line, "reg.w") || starts_with(line, "mem.w");
}

// The trace lines of the reference, with the write numbers (from 1) of its
// window openings and closings.
struct Reference {
    Lines lines;
    std::vector<size_t> write_line;  // write number n - 1 -> its line index
    struct Stretch {
        int open, close;  // write numbers
    };
    std::vector<Stretch> stretches;
    int last_transfer = 0;  // write number of the last write of a transfer or window
    Image eeprom;           // the EEPROM the clean run leaves

    int writes() const { return static_cast<int>(write_line.size()); }
    const Stretch* stretch_of(int n) const {
        for (const Stretch& s : stretches)
            if (n >= s.open && n <= s.close) return &s;
        return nullptr;
    }
};

Reference analyse(const Lines& lines) {
    Reference ref;
    ref.lines = lines;
    int open = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!is_write(lines[i])) continue;
        ref.write_line.push_back(i);
        const int n = ref.writes();
        if (starts_with(lines[i], kWindowOpen) && open == 0) open = n;
        if (starts_with(lines[i], kWindowClose)) {
            ref.stretches.push_back({open, n});
            open = 0;
        }
        if (starts_with(lines[i], kWindowOpen) || starts_with(lines[i], kWindowClose) ||
            starts_with(lines[i], kVpdAddressWrite) || starts_with(lines[i], "reg.w32 1c54 "))
            ref.last_transfer = n;
    }
    return ref;
}

// The writes to send the signal after: the ends, neighbours and middle of
// each stretch, the first, middle and last write of each gap before,
// between and after them, and the last write of all.
std::vector<int> sweep_points(const Reference& ref) {
    std::set<int> points;
    int gap_start = 1;
    auto gap = [&](int first, int last) {
        if (first > last) return;
        points.insert({first, (first + last) / 2, last});
    };
    for (const auto& s : ref.stretches) {
        gap(gap_start, s.open - 1);
        points.insert({s.open, s.open + 1, (s.open + s.close) / 2, s.close - 1, s.close});
        gap_start = s.close + 1;
    }
    gap(gap_start, ref.writes());
    points.insert(ref.last_transfer + 1);
    std::vector<int> out;
    for (int n : points)
        if (n >= 1 && n <= ref.writes()) out.push_back(n);
    return out;
}

struct Command {
    std::string label;
    std::vector<std::string> args;
    bool programs;
};

const std::vector<Command> kCommands = {
    {"-a", {"-a"}, false},           {"-R", {"-R", "out.raw"}, false},
    {"-P", {"-P", "new.raw"}, true}, {"-M", {"-M", "025f3c0000aa"}, true},
    {"-e", {"-e", "5a"}, true},
};

const char* const kSignals[] = {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"};

class Interruption : public E2E {
protected:
    Image before = master_image();
    Image fresh;

    void SetUp() override {
        fresh = before;
        for (size_t i = 0x200; i < fresh.size(); ++i) fresh[i] = static_cast<uint8_t>(i * 5 + 1);
        write_file(dir / "new.raw", fresh);
    }

    Reference reference(const Command& c) {
        set_eeprom(before);
        host.signal_after_writes = 0;
        RunResult r = run(c.args, true);
        EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
        Reference ref = analyse(trace_lines());
        ref.eeprom = eeprom();
        return ref;
    }

    // Runs `c` with the signal after write `n`; checks the run against the
    // reference.
    void interrupt_at(const Command& c, const Reference& ref, int n, const std::string& signal) {
        SCOPED_TRACE(c.label + ", " + signal + " after write " + std::to_string(n) + " of " +
                     std::to_string(ref.writes()));
        set_eeprom(before);
        host.signal_after_writes = n;
        host.signal = signal;
        RunResult r = run(c.args, true);
        host.signal_after_writes = 0;

        Lines lines = trace_lines();
        auto mark = std::find(lines.begin(), lines.end(), "signal " + signal);
        ASSERT_NE(mark, lines.end()) << "no signal sent";
        const size_t at = static_cast<size_t>(mark - lines.begin());
        // Right behind write n and the lines of what it did (a loader start).
        ASSERT_EQ(std::count_if(lines.begin(), mark, is_write), n) << "signal out of place";
        lines.erase(mark);
        for (const auto& line : lines) ASSERT_FALSE(starts_with(line, "violation")) << line;

        const Reference::Stretch* inside = ref.stretch_of(n);
        // The run is the reference up to the signal, or up to the end of
        // the stretch that holds it.
        size_t same_until =
            inside ? ref.write_line[static_cast<size_t>(inside->close - 1)] : at - 1;
        ASSERT_GE(lines.size(), same_until + 1);
        EXPECT_TRUE(std::equal(lines.begin(), lines.begin() + static_cast<long>(same_until + 1),
                               ref.lines.begin()))
            << "the run left the reference's path before the stretch ended";

        if (n > ref.last_transfer) {
            // Past the last safe point: the run ends as it would have.
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(lines, ref.lines);
            EXPECT_EQ(eeprom(), ref.eeprom);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err,
                      "ERROR 020: Interrupted by " + signal + ", stopped at a safe point\n\n");
            EXPECT_EQ(r.out, "") << "no identity lines after a stop";
            int transfers_started = 0;
            for (size_t i = same_until + 1; i < lines.size(); ++i) {
                EXPECT_FALSE(starts_with(lines[i], kWindowOpen)) << "window opened at line " << i;
                EXPECT_FALSE(starts_with(lines[i], "eeprom.w")) << "EEPROM written at line " << i;
                EXPECT_FALSE(starts_with(lines[i], "loader")) << "loader started at line " << i;
                if (starts_with(lines[i], kVpdAddressWrite)) ++transfers_started;
            }
            EXPECT_EQ(transfers_started, 0) << "transfers went on after the signal";
            const Image left = eeprom();
            if (!c.programs) {
                EXPECT_EQ(left, before);
            } else {
                const int program_open = ref.stretches.at(1).open;
                EXPECT_EQ(left, n < program_open ? before : ref.eeprom)
                    << "neither the old image nor the whole new one";
            }
        }
        RunResult again = run({"-P", "new.raw"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(eeprom(), fresh);
    }
};

TEST_F(Interruption, StopsOnlyBetweenStretchesOfEachCommand) {
    size_t k = 0;
    for (const Command& c : kCommands) {
        const Reference ref = reference(c);
        // sizing; then programming's window and the loader's (-P, -M, -e), and
        // the window of the MAC address registers (-e)
        ASSERT_EQ(ref.stretches.size(), c.label == "-e" ? 4u : c.programs ? 3u : 1u) << c.label;
        for (int n : sweep_points(ref)) interrupt_at(c, ref, n, kSignals[k++ % 4]);
    }
}

// With -v the step under way when the run stops ends in "[failed]" in
// column 55, before the error line.
TEST_F(Interruption, OpenStatusLineEndsInFailed) {
    const Command program = kCommands[2];
    const Reference ref = reference(program);
    host.signal_after_writes = (ref.stretches[1].open + ref.stretches[1].close) / 2;
    set_eeprom(before);
    RunResult r = run({"-P", "new.raw", "-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR 020: Interrupted by SIGINT, stopped at a safe point\n\n");
    const std::string tail = status_line("Programming EEPROM: ..", "failed");
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(eeprom(), fresh);
}

}  // namespace
