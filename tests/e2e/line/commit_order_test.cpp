// A station's reservation is on disk before the first board is touched:
// traced with strace, every write to the SQLite log before the first start
// of the tool has been flushed (fsync or fdatasync of the log) before it. A
// reservation whose commit returned before the flush could be lost with a
// power cut, and its addresses given to a second board.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/e2e/line/line_fixture.h"
#include "tests/support/sysfs_trace.h"

namespace linetest {
namespace {

constexpr auto npos = std::string::npos;

TEST(LineCommitOrder, TheReservationIsFlushedBeforeTheFirstToolStarts) {
    if (!testsupport::strace_available()) GTEST_SKIP() << "no strace here";
    Station st(mixed_boards(2));
    ASSERT_EQ(st.line({"pool", "add", "025f3c100000", "025f3c1000ff"}).status, 0);
    const auto trace = st.dir() / "trace";
    testsupport::RunOptions options;
    options.cwd = st.dir();
    options.env["TALVOVPD_SIM"] = (st.dir() / "machine.toml").string();
    // LeakSanitizer cannot work under ptrace.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    auto r = testsupport::run_program(
        "/usr/bin/env",
        {"strace", "-f", "-qq", "-y", "-s", "0", "-e",
         "trace=execve,write,pwrite64,pwritev,fsync,fdatasync", "-o", trace.string(),
         TALVOLINE_PATH, "--db", st.db(), "program", "master.raw"},
        options);
    const std::string text = testsupport::read_text(trace);
    if (text.find("execve") == npos) GTEST_SKIP() << "strace cannot trace here (ptrace refused?)";
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string wal = st.db() + "-wal>";
    const std::regex tool_start(R"(execve\("[^"]*/talvovpd")");
    bool reserved_before = false;  // a write to the log before the tool's start
    bool unflushed = false;        // the last such write not yet flushed
    bool started = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, tool_start)) {
            started = true;
            break;
        }
        if (line.find(wal) == npos) continue;
        if (line.find("write") != npos) {
            reserved_before = true;
            unflushed = true;
        } else if (line.find("fsync(") != npos || line.find("fdatasync(") != npos) {
            unflushed = false;
        }
    }
    ASSERT_TRUE(started) << "no tool start in the trace";
    EXPECT_TRUE(reserved_before) << "no write to " << wal << " before the first tool start";
    EXPECT_FALSE(unflushed) << "the log was written but not flushed when the first tool started";
    EXPECT_EQ(st.pool().used, 4u);
}

}  // namespace
}  // namespace linetest
