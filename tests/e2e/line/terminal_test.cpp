// The live display on a terminal (a pseudo-terminal of a given size): lines
// rewritten in place, never taller or wider than the terminal, the final
// state of every slot and the summary left on the screen's history; through
// a pipe plain lines without terminal control.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/e2e/line/line_fixture.h"

namespace linetest {
namespace {

using talvoline::format_mac;
using talvoline::mac_argument;

constexpr auto npos = std::string::npos;

struct TerminalRun {
    int raw_status = 0;
    std::string screen;  // everything written to the terminal
};

// talvoline --db DB program master.raw on a terminal of `rows` x `cols`
// (0 x 0: a terminal that tells no size).
TerminalRun program_on_terminal(const Station& st, unsigned short rows, unsigned short cols) {
    TerminalRun run;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid < 0) return run;
    if (pid == 0) {
        if (chdir(st.dir().c_str()) != 0) _exit(126);
        setenv("TALVOVPD_SIM", (st.dir() / "machine.toml").c_str(), 1);
        execl(TALVOLINE_PATH, TALVOLINE_PATH, "--db", st.db().c_str(), "program", "master.raw",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(terminal, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has ended
        run.screen.append(buf, static_cast<size_t>(n));
    }
    waitpid(pid, &run.raw_status, 0);
    close(terminal);
    return run;
}

// What a terminal of `rows` x `cols` makes of the output, as far as the
// display's faults show: the cursor sent up past the top row (a picture
// taller than the screen, whose redraw then lands below stale rows) and
// text running past the last column (a wrapped line, which throws the
// cursor-up count off).
struct TerminalFaults {
    int above_top = 0;
    int wrapped = 0;
};

TerminalFaults replay(const std::string& out, int rows, int cols) {
    TerminalFaults f;
    int row = 0, col = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '\033' && i + 1 < out.size() && out[i + 1] == '[') {
            size_t end = i + 2;
            while (end < out.size() &&
                   (std::isdigit(static_cast<unsigned char>(out[end])) || out[end] == ';'))
                ++end;
            if (end < out.size() && out[end] == 'A') {
                if (row == 0) ++f.above_top;
                row = std::max(0, row - 1);
            }
            i = end;
        } else if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            row = std::min(rows - 1, row + 1);  // the bottom row scrolls
            col = 0;                            // the pty maps \n to \r\n
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            if (col >= cols) ++f.wrapped;
            ++col;
        }
    }
    return f;
}

// Each slot's last line shows its addresses and "ok", and the summary follows.
void expect_final_lines(const Station& st, const std::string& screen, size_t boards) {
    const auto records = st.records();  // last_ok points into it
    for (size_t i = 0; i < boards; ++i) {
        const auto* rec = last_ok(records, st.slot(i));
        ASSERT_NE(rec, nullptr);
        const std::string line = st.slot(i) + "  " + rec->chip;
        const size_t last = screen.rfind(line);
        ASSERT_NE(last, npos) << screen;
        const std::string rest = screen.substr(last, screen.find('\n', last) - last);
        EXPECT_NE(rest.find(format_mac(*rec->mac)), npos) << rest;
        EXPECT_NE(rest.find("ok"), npos) << rest;
    }
    EXPECT_NE(screen.find("programmed " + std::to_string(boards) + ", failed 0, skipped 0, left 0"),
              npos)
        << screen;
}

TEST(LineTerminal, ATerminalGetsLiveLinesAPipePlainOnes) {
    Station st(mixed_boards(3, 300, 30));
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 0xFF)}).status,
        0);
    const TerminalRun run = program_on_terminal(st, 0, 0);
    ASSERT_TRUE(WIFEXITED(run.raw_status) && WEXITSTATUS(run.raw_status) == 0) << run.screen;
    EXPECT_NE(run.screen.find("\033[A"), npos);  // back up over the slots' lines
    EXPECT_NE(run.screen.find("\033[K"), npos);  // and rewrite them
    expect_final_lines(st, run.screen, 3);

    auto piped = st.line({"program", "master.raw", "--again"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.find('\033'), npos) << piped.out;
    EXPECT_NE(piped.out.find(st.slot(0) + ": programming"), npos) << piped.out;
    EXPECT_NE(piped.out.find(st.slot(0) + ": ok "), npos) << piped.out;
}

// Ten slots on a terminal of six rows and 56 columns (narrower than a slot's
// line): the live picture is the rows that fit and a line counting the rest,
// each cut to the width; at the end every slot's final line is printed.
TEST(LineTerminal, MoreSlotsThanRowsAreClippedToTheTerminal) {
    constexpr int kRows = 6, kCols = 56, kBoards = 10;
    Station st(mixed_boards(kBoards, 300, 30));
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 0xFF)}).status,
        0);
    const TerminalRun run = program_on_terminal(st, kRows, kCols);
    ASSERT_TRUE(WIFEXITED(run.raw_status) && WEXITSTATUS(run.raw_status) == 0) << run.screen;
    const TerminalFaults f = replay(run.screen, kRows, kCols);
    EXPECT_EQ(f.above_top, 0) << run.screen;
    EXPECT_EQ(f.wrapped, 0) << run.screen;
    EXPECT_NE(run.screen.find("more slots: "), npos) << run.screen;

    // The final lines are cut to the width too; a finished one fits it.
    expect_final_lines(st, run.screen, kBoards);
}

// At 60 columns a slot's whole line does not fit: the addresses make room,
// so that the phase and its percent show while the board is programmed.
TEST(LineTerminal, ANarrowTerminalDropsTheAddressesBeforeThePhase) {
    constexpr int kRows = 24, kCols = 60;
    Station st(mixed_boards(1, 3000, 300), "", true);
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 0xFF)}).status,
        0);
    const TerminalRun run = program_on_terminal(st, kRows, kCols);
    ASSERT_TRUE(WIFEXITED(run.raw_status) && WEXITSTATUS(run.raw_status) == 0) << run.screen;
    EXPECT_EQ(replay(run.screen, kRows, kCols).wrapped, 0) << run.screen;
    bool percent_shown = false;
    for (int p = 10; p < 100 && !percent_shown; ++p)
        percent_shown = run.screen.find("programming " + std::to_string(p) + " %") != npos;
    EXPECT_TRUE(percent_shown) << run.screen;
    expect_final_lines(st, run.screen, 1);
}

// Forty boards that start, change phase and finish together: the picture is
// drawn at most every 100 ms (and once more at the end), not once for every
// board's change, which for a station of many boards fills the terminal with
// the same lines many times over.
TEST(LineTerminal, ManyBoardsChangingAtOnceAreDrawnAtMostEveryTenthOfASecond) {
    constexpr int kBoards = 40;
    Station st(mixed_boards(kBoards, 300, 30));
    ASSERT_EQ(
        st.line({"pool", "add", mac_argument(kPoolFirst), mac_argument(kPoolFirst + 0xFF)}).status,
        0);
    const auto started = std::chrono::steady_clock::now();
    const TerminalRun run = program_on_terminal(st, 60, 120);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(WIFEXITED(run.raw_status) && WEXITSTATUS(run.raw_status) == 0) << run.screen;
    size_t pictures = 0;
    const std::string first_line = "\r\033[K" + st.slot(0) + "  ";
    for (size_t at = run.screen.find(first_line); at != npos;
         at = run.screen.find(first_line, at + 1))
        ++pictures;
    EXPECT_GE(pictures, 2u);
    EXPECT_LE(pictures, static_cast<size_t>(seconds * 10) + 3) << seconds << " s";
    expect_final_lines(st, run.screen, kBoards);
}

}  // namespace
}  // namespace linetest
