// The progress stream (TALVOVPD_PROGRESS_FD): the phases of a run in order,
// each with a percent that rises to 100 at most once per percent, the same
// console, status and EEPROM as without it; and no stream at all for a
// value that names no descriptor open for writing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/machine_builder.h"
#include "tests/support/run_tool.h"

namespace {

using namespace testsupport;

struct Line {
    std::string phase;
    int percent;
};

std::vector<Line> lines_of(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string phase;
    int percent = 0;
    while (in >> phase >> percent) lines.push_back({phase, percent});
    return lines;
}

// The phases in the order they came, each once per run of lines.
std::vector<std::string> phases_of(const std::vector<Line>& lines) {
    std::vector<std::string> order;
    for (size_t i = 0; i < lines.size(); ++i)
        if (i == 0 || lines[i].percent == 0 || lines[i].phase != lines[i - 1].phase)
            order.push_back(lines[i].phase);
    return order;
}

class ProgressStream : public ::testing::Test {
protected:
    ProgressStream() {
        AdapterSpec a = adapter_at(1, 0, 0);
        a.eeprom_size = 1024;
        machine_ = write_machine(dir_.path(), {}, {a});
        write_file(dir_ / "master.raw", master_image());
        write_file(dir_ / "board1.eeprom", std::vector<uint8_t>(1024, 0xFF));
    }
    // The tool with the stream on standard error (which a run that succeeds
    // otherwise leaves empty), or with `value` for the variable.
    RunResult run(const std::vector<std::string>& args, const std::string& value = "2") {
        RunOptions o;
        o.cwd = dir_.path();
        o.env["TALVOVPD_SIM"] = machine_.string();
        if (!value.empty()) o.env["TALVOVPD_PROGRESS_FD"] = value;
        return run_program(tool_path(), args, o);
    }
    TempDir dir_;
    std::filesystem::path machine_;
};

TEST_F(ProgressStream, ARunsPhasesComeInOrderWithRisingPercents) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> phases;
    } cases[] = {
        {{"-P", "master.raw", "-M", "025f3c000010", "-v"},
         {"sizing", "image", "image", "programming", "verifying", "loader", "done"}},
        {{"-R", "copy.raw"}, {"sizing", "reading", "image", "done"}},
        {{"-P", "master.raw", "-u"},
         {"sizing", "image", "reading", "programming", "verifying", "loader", "done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        const auto before = read_file(dir_ / "board1.eeprom");
        RunResult plain = run(c.args, "");
        ASSERT_EQ(plain.status, 0) << plain.err;
        const auto after_plain = read_file(dir_ / "board1.eeprom");
        write_file(dir_ / "board1.eeprom", before);
        RunResult streamed = run(c.args);
        ASSERT_EQ(streamed.status, 0) << streamed.err;
        EXPECT_EQ(streamed.out, plain.out) << "the console changed";
        EXPECT_EQ(read_file(dir_ / "board1.eeprom"), after_plain);

        const auto lines = lines_of(streamed.err);
        EXPECT_EQ(phases_of(lines), c.phases) << streamed.err;
        for (size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].percent == 0 || lines[i].phase != lines[i - 1].phase) continue;
            EXPECT_GT(lines[i].percent, lines[i - 1].percent) << lines[i].phase;
        }
        for (const char* p : {"reading", "programming", "verifying"}) {
            int count = 0, last = -1;
            for (const Line& l : lines) {
                if (l.phase != p) continue;
                ++count;
                last = l.percent;
            }
            if (count == 0) continue;
            EXPECT_EQ(last, 100) << p;
            EXPECT_LE(count, 101) << p;
            // -P -u writes only the words that change (here the MAC's).
            if (std::string(p) != "programming" || c.args.back() != "-u") {
                EXPECT_GT(count, 50) << p << ": the percent of a 1024-byte transfer";
            }
        }
        EXPECT_EQ(lines.back().phase, "done");
        EXPECT_EQ(lines.back().percent, 100);
    }
}

// -P -u on a board that holds the image writes nothing: its programming
// phase has no transfer and stays at 0.
TEST_F(ProgressStream, NothingToWriteIsAPhaseWithoutPercent) {
    ASSERT_EQ(run({"-P", "master.raw"}, "").status, 0);
    RunResult r = run({"-P", "master.raw", "-u"});
    ASSERT_EQ(r.status, 0);
    int programming = 0;
    for (const Line& l : lines_of(r.err))
        if (l.phase == "programming") {
            ++programming;
            EXPECT_EQ(l.percent, 0);
        }
    EXPECT_EQ(programming, 1);
}

TEST_F(ProgressStream, AValueThatNamesNoWritableDescriptorIsIgnored) {
    RunResult plain = run({"-R", "copy.raw", "-v"}, "");
    ASSERT_EQ(plain.status, 0);
    // Not a number, a closed descriptor, standard input (/dev/null, read-only).
    for (const std::string value : {"two", "2x", "-1", "77", "0"}) {
        SCOPED_TRACE(value);
        RunResult r = run({"-R", "copy.raw", "-v"}, value);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
