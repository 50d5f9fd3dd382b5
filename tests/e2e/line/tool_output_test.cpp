// The parser of a worker's tool run on what the real tool writes: the
// phases of a -P -M run in order and the percent of its transfers (its
// progress stream), when writing begins, the success line and the address
// shown (its console), and the error line of a failing run, whichever way
// the output is cut into pieces.
#include "line/tool_output.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/machine_builder.h"
#include "tests/support/run_tool.h"

namespace talvoline {
namespace {

struct Step {
    Phase phase;
    int percent;
    bool writing;
};

// Feeds the progress stream in pieces of `piece` bytes and notes every change.
std::vector<Step> steps_of(ToolOutput& parser, const std::string& progress, size_t piece) {
    std::vector<Step> steps;
    for (size_t at = 0; at < progress.size(); at += piece) {
        parser.feed_progress(std::string_view(progress).substr(at, piece));
        Step now{parser.phase(), parser.percent(), parser.writing_started()};
        if (steps.empty() || steps.back().phase != now.phase || steps.back().percent != now.percent)
            steps.push_back(now);
    }
    return steps;
}

class ToolConsole : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = testsupport::write_machine(dir_.path(), {}, {testsupport::adapter_at(1, 0, 0)});
        testsupport::write_file(dir_ / "master.raw", testsupport::master_image());
    }
    // The tool as a worker runs it, its progress stream on standard error
    // (which a run that succeeds otherwise leaves empty).
    testsupport::RunResult tool(const std::vector<std::string>& args) {
        testsupport::RunOptions o;
        o.cwd = dir_.path();
        o.env["TALVOVPD_SIM"] = machine_.string();
        o.env["TALVOVPD_PROGRESS_FD"] = "2";
        return testsupport::run_program(testsupport::tool_path(), args, o);
    }
    testsupport::TempDir dir_;
    std::filesystem::path machine_;
};

TEST_F(ToolConsole, AProgrammingRunGoesThroughItsPhasesInOrder) {
    auto run = tool({"-P", "master.raw", "-M", "025f3c000010", "-s", "01:00.0", "-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (size_t piece : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(piece);
        ToolOutput parser;
        auto steps = steps_of(parser, run.err, piece);
        parser.feed_out(run.out);
        std::vector<Phase> order;
        for (const Step& s : steps)
            if (order.empty() || order.back() != s.phase) order.push_back(s.phase);
        EXPECT_EQ(order, (std::vector<Phase>{Phase::starting, Phase::sizing, Phase::image,
                                             Phase::programming, Phase::verifying, Phase::loader,
                                             Phase::done}));
        {  // the percent of both transfers, rising, up to 100
            for (Phase p : {Phase::programming, Phase::verifying}) {
                int last = -1, count = 0;
                for (const Step& s : steps) {
                    if (s.phase != p) continue;
                    EXPECT_GT(s.percent, last);
                    last = s.percent;
                    ++count;
                }
                EXPECT_EQ(last, 100) << phase_name(p);
                EXPECT_GT(count, 30) << phase_name(p);
            }
        }
        for (const Step& s : steps)
            EXPECT_EQ(s.writing, s.phase >= Phase::programming) << phase_name(s.phase);
        EXPECT_TRUE(parser.finished());
        EXPECT_EQ(parser.shown_mac(), "02:5f:3c:00:00:10");
        EXPECT_EQ(parser.error(), "");
        EXPECT_FALSE(parser.adapter_busy());
    }
}

// The whole stream in one piece (a fast run whose output the station reads
// at once): every step it went through is still handed over, in order.
TEST_F(ToolConsole, OutputInOnePieceStillGivesEveryStep) {
    auto run = tool({"-P", "master.raw", "-M", "025f3c000010", "-s", "01:00.0", "-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    ToolOutput parser;
    parser.feed_progress(run.err);
    EXPECT_EQ(parser.phase(), Phase::done);
    EXPECT_EQ(parser.take_passed(),
              (std::vector<Phase>{Phase::sizing, Phase::image, Phase::programming, Phase::verifying,
                                  Phase::loader}));
    EXPECT_TRUE(parser.take_passed().empty());
}

TEST_F(ToolConsole, AFailingRunGivesItsErrorLineAndWhereItStopped) {
    // An image too long for the EEPROM: refused before the first write.
    auto long_image = testsupport::master_image();
    long_image.resize(4096, 0);
    testsupport::write_file(dir_ / "long.raw", long_image);
    auto run = testsupport::run_tool(
        machine_, {"-P", "long.raw", "-M", "025f3c000010", "-s", "01:00.0", "-v"}, dir_.path());
    ASSERT_EQ(run.status, 1);
    ToolOutput parser;
    parser.feed_out(run.out);
    parser.feed_err(run.err);
    EXPECT_EQ(parser.error(), "ERROR 034: RAW file too long");
    EXPECT_FALSE(parser.writing_started());
    EXPECT_FALSE(parser.finished());
    EXPECT_FALSE(parser.adapter_busy());

    // A held adapter, in the words of the tool's library, cut mid-line.
    ToolOutput held;
    held.feed_err("mtlib: adapter 01:00.0 is in use by ano");
    held.feed_err("ther run (its EEPROM image 'board1.eeprom' is locked)\n");
    EXPECT_TRUE(held.adapter_busy());
    EXPECT_NE(held.error().find("is in use by another run"), std::string::npos);
}

}  // namespace
}  // namespace talvoline
