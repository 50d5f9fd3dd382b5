// End to end: programming that writes only the double words that change.
// -M alone always does (it has read the EEPROM already); -P does with -u,
// after reading the EEPROM. Either way the EEPROM ends as the full write
// leaves it, every double word is verified by the read-back, and the console
// lines are those of the full write. The writes are counted in the trace:
// after the ones of sizing (the same as those of a -a run on the same board),
// exactly the double words whose content changes are written, in order.
#include <set>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;
using Image = std::vector<uint8_t>;

constexpr const char* kEepromWrite = "eeprom.w ";
constexpr const char* kTestControlWrite = "reg.w8 0158 ";

struct Traced {
    RunResult result;
    Image eeprom;
    std::vector<std::string> lines;
};

class WriteChanges : public E2E {
protected:
    Traced traced(const Image& start, const std::vector<std::string>& args) {
        set_eeprom(start);
        Traced t;
        t.result = run(args, true);
        t.eeprom = eeprom();
        t.lines = trace_lines();
        return t;
    }
    static std::vector<std::string> with_prefix(const std::vector<std::string>& lines,
                                                const char* prefix) {
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    // The EEPROM offsets a run wrote after sizing: its write lines behind
    // those of a -a run on the same board, which must come first.
    std::vector<unsigned> programmed(const Image& start, const Traced& run) {
        const auto sizing = with_prefix(traced(start, {"-a"}).lines, kEepromWrite);
        const auto all = with_prefix(run.lines, kEepromWrite);
        EXPECT_GE(all.size(), sizing.size());
        if (all.size() < sizing.size()) return {};
        EXPECT_TRUE(std::equal(sizing.begin(), sizing.end(), all.begin())) << "sizing differs";
        std::vector<unsigned> offsets;
        for (size_t i = sizing.size(); i < all.size(); ++i)
            offsets.push_back(static_cast<unsigned>(std::stoul(all[i].substr(9, 4), nullptr, 16)));
        return offsets;
    }
    // The offsets of the double words in which two images differ.
    static std::vector<unsigned> changed(const Image& from, const Image& to) {
        std::vector<unsigned> offsets;
        for (size_t i = 0; i < from.size(); i += 4)
            if (!std::equal(from.begin() + static_cast<long>(i),
                            from.begin() + static_cast<long>(i + 4),
                            to.begin() + static_cast<long>(i)))
                offsets.push_back(static_cast<unsigned>(i));
        return offsets;
    }
    // Test control writes: the write windows of sizing, programming and the
    // loader restart open and close there.
    static size_t windows(const Traced& t) {
        return with_prefix(t.lines, kTestControlWrite).size();
    }
};

// -P with and without -u on the same boards: the same console output, status
// and EEPROM; with -u only the double words that change are written.
TEST_F(WriteChanges, ProgramWithUEndsAsTheFullWrite) {
    const Image master = master_image();
    Image short_file(master.begin(), master.begin() + 300);
    write_file(dir / "master.raw", master);
    write_file(dir / "short.raw", short_file);
    Image other = master;
    other[40] ^= 0x5A;  // one byte of the VPD, one behind the areas
    other[1000] = 0x77;
    struct Case {
        const char* name;
        Image start;
        std::vector<std::string> args;
        int writes;  // double words programmed with -u; -1: as many as change
    };
    const std::vector<Case> cases = {
        {"blank board", Image(1024, 0xFF), {"-P", "master.raw"}, -1},
        {"board holding the image", master, {"-P", "master.raw"}, 0},
        {"board differing in two bytes", other, {"-P", "master.raw"}, 2},
        {"short file over the image", master, {"-P", "short.raw"}, -1},
        {"new address", master, {"-P", "master.raw", "-M", "025f3c112233"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("-v");
        const Traced full = traced(c.start, args);
        ASSERT_EQ(full.result.status, 0) << full.result.err;
        args.push_back("-u");
        const Traced changes = traced(c.start, args);
        EXPECT_EQ(changes.result.status, 0) << changes.result.err;
        EXPECT_EQ(changes.result.out, full.result.out);
        EXPECT_EQ(changes.result.err, "");
        EXPECT_EQ(changes.eeprom, full.eeprom);
        const auto written = programmed(c.start, changes);
        EXPECT_EQ(written, changed(c.start, full.eeprom));
        if (c.writes >= 0) {
            EXPECT_EQ(written.size(), static_cast<size_t>(c.writes));
        }
        EXPECT_EQ(programmed(c.start, full).size(), 256u);  // the full write: every double word
        // Nothing to write: the programming window is not opened either.
        EXPECT_EQ(windows(changes) + (written.empty() ? 2 : 0), windows(full));
    }
}

// -M alone on a programmed board writes only the patched double words (the
// MAC records, the serial-number tail, the checksum) and leaves what the
// full write of its own image with that address leaves.
TEST_F(WriteChanges, MacAloneWritesOnlyThePatchedDoubleWords) {
    Image board = master_image();
    board[900] = 0xA5;  // board-specific content outside the records
    write_file(dir / "own.raw", board);
    const Traced full = traced(board, {"-P", "own.raw", "-M", "025f3c112233"});
    ASSERT_EQ(full.result.status, 0) << full.result.err;

    const Traced alone = traced(board, {"-M", "025f3c112233", "-v"});
    EXPECT_EQ(alone.result.status, 0) << alone.result.err;
    EXPECT_EQ(alone.eeprom, full.eeprom);
    const auto written = programmed(board, alone);
    EXPECT_EQ(written, changed(board, full.eeprom));
    // Two ports: MAC records 0x100..0x114 (three sets, two records each),
    // tail and checksum in the VPD; far fewer than the 256 of the image.
    EXPECT_GE(written.size(), 8u);
    EXPECT_LE(written.size(), 16u);
    EXPECT_NE(alone.result.out.find(status_line("Programming EEPROM: ...")), std::string::npos)
        << alone.result.out;
    EXPECT_NE(alone.result.out.find("  - 1024 Bytes successful written to EEPROM\n"),
              std::string::npos);

    // The address the board holds already: nothing to write.
    const Traced again = traced(alone.eeprom, {"-M", "025f3c112233"});
    EXPECT_EQ(again.result.status, 0) << again.result.err;
    EXPECT_EQ(again.eeprom, alone.eeprom);
    EXPECT_TRUE(programmed(alone.eeprom, again).empty());
}

// With -u a failed read before the writes ends the step with nothing
// written; a write that fails ends it as the full write does.
TEST_F(WriteChanges, FailuresOfTheChangesOnlyWrite) {
    Image fresh = master_image();
    for (size_t i = 600; i < 1024; ++i) fresh[i] = static_cast<uint8_t>(i * 3);
    write_file(dir / "new.raw", fresh);
    const Image master = master_image();

    spec.unreadable = {0x204};
    Traced t = traced(master, {"-P", "new.raw", "-u", "-v"});
    EXPECT_EQ(t.result.status, 1);
    EXPECT_EQ(t.result.err, "ERROR 017: Reading from EEPROM failed.\n\n");
    EXPECT_NE(t.result.out.find("Programming EEPROM: .TWSI transfer does not terminate\n" +
                                status_line("", "failed")),
              std::string::npos)
        << t.result.out;
    EXPECT_EQ(t.eeprom, master);

    // A changed double word whose verifying re-read fails (a bit that reads
    // inverted in the value of the MAC record 0x0100): the changes before it
    // are written, the ones behind it are not.
    spec.unreadable = {};
    spec.flip = {{0x10C, 0x01}};
    t = traced(master, {"-M", "025f3c112233"});
    EXPECT_EQ(t.result.status, 1);
    EXPECT_EQ(t.result.err, "ERROR 017: Writing to EEPROM failed.\n\n");
    const auto written = programmed(master, t);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), 0x10Cu);
    for (unsigned offset : written) EXPECT_LE(offset, 0x10Cu);
}

}  // namespace
