// Whole runs on a board with the transfer times of a serial EEPROM on a
// 400 kHz bus: the waits sleep through the transfers, so each command reads
// the VPD flag only a few times per transfer (busy polling read it thousands
// of times per write), and the results stay those of every other run.
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

class Waiting : public E2E {
protected:
    void SetUp() override {
        spec.read_us = 165;
        spec.write_us = 5140;
        set_eeprom(master_image());
        write_file(dir / "master.raw", master_image());
    }

    // Reads of the VPD flag and transfers started, from the trace.
    std::pair<size_t, size_t> flag_reads_and_transfers() const {
        size_t reads = 0, transfers = 0;
        for (const std::string& line : trace_lines()) {
            reads += line.rfind("reg.r16 1c52 ", 0) == 0;
            transfers += line.rfind("reg.w16 1c52 ", 0) == 0;
        }
        return {reads, transfers};
    }
};

TEST_F(Waiting, EveryCommandPollsOnlyNearTheEndOfEachTransfer) {
    struct Case {
        std::vector<std::string> args;
        std::vector<uint8_t> left;  // the EEPROM after the run
    };
    const std::vector<Case> cases = {
        {{"-R", "out.raw"}, master_image()},
        {{"-V", "master.raw"}, master_image()},
        {{"-P", "master.raw"}, master_image()},
        {{"-e", "ff"}, std::vector<uint8_t>(1024, 0xFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = run(c.args, true);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(eeprom(), c.left);
        auto [reads, transfers] = flag_reads_and_transfers();
        ASSERT_GT(transfers, 256u);
        EXPECT_LE(reads, 40 * transfers) << reads << " reads for " << transfers << " transfers";
    }
    EXPECT_EQ(read_file(dir / "out.raw"), master_image());
}

}  // namespace
