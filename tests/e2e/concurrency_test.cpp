// Runs on different adapters of one machine at the same time: each run
// touches only the adapter it selects, so a batch of boards is programmed at
// once, and a run that names past an adapter another run holds leaves that
// adapter alone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

constexpr int kBoards = 8;

uint32_t mem_base(int board) {
    return 0xFE000000u + 0x10000u * static_cast<uint32_t>(board);
}

std::vector<AdapterSpec> boards() {
    std::vector<AdapterSpec> all;
    for (int i = 0; i < kBoards; ++i) {
        AdapterSpec a = adapter_at(i + 1, 0, 0);
        a.mem_base = mem_base(i);
        a.read_us = 165;
        a.write_us = 500;
        all.push_back(a);
    }
    return all;
}

std::string mac_arg(int board) {
    char text[13];
    std::snprintf(text, sizeof text, "02AB000000%02X", board + 0x10);
    return text;
}

std::string mac_line(int board) {
    char text[64];
    std::snprintf(text, sizeof text, "MAC Addr= 02:ab:00:00:00:%02x\n", board + 0x10);
    return text;
}

class Concurrency : public testing::Test {
protected:
    TempDir dir;

    std::filesystem::path machine(bool realtime) {
        HostSpec host;
        host.realtime = realtime;
        return write_machine(dir.path(), host, boards());
    }
};

// All boards are programmed at once, each selected its own way; every run
// succeeds and every board ends with its own address. On the realtime
// machine the runs last about a second each, so they overlap.
TEST_F(Concurrency, EightRunsAtOnceEachOnItsOwnBoard) {
    write_file(dir / "master.raw", master_image());
    const std::vector<std::pair<std::string, std::function<std::vector<std::string>(int)>>>
        selections = {
            {"-x",
             [](int i) {
                 return std::vector<std::string>{"-x", std::to_string(i)};
             }},
            {"-n",
             [](int i) {
                 return std::vector<std::string>{"-n", "talvo2#" + std::to_string(i + 1)};
             }},
            {"-b/-d",
             [](int i) {
                 return std::vector<std::string>{"-b", std::to_string(i + 1), "-d", "0"};
             }},
            {"-s",
             [](int i) {
                 char address[16];
                 std::snprintf(address, sizeof address, "%02x:00.0", i + 1);
                 return std::vector<std::string>{"-s", address};
             }},
        };
    for (const auto& [how, select] : selections) {
        for (int i = 0; i < kBoards; ++i)
            write_file(dir / ("board" + std::to_string(i + 1) + ".eeprom"),
                       std::vector<uint8_t>(1024, 0xFF));
        auto file = machine(true);
        std::vector<pid_t> children;
        for (int i = 0; i < kBoards; ++i) {
            std::vector<std::string> args = select(i);
            args.insert(args.end(), {"-P", "master.raw", "-M", mac_arg(i)});
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                RunResult r = run_tool(file, args, dir.path());
                write_file(dir / ("err" + std::to_string(i)),
                           std::vector<uint8_t>(r.err.begin(), r.err.end()));
                _exit(r.status);
            }
            children.push_back(child);
        }
        for (int i = 0; i < kBoards; ++i) {
            int status = 0;
            ASSERT_EQ(waitpid(children[static_cast<size_t>(i)], &status, 0),
                      children[static_cast<size_t>(i)]);
            ASSERT_TRUE(WIFEXITED(status)) << how << " board " << i;
            EXPECT_EQ(WEXITSTATUS(status), 0)
                << how << " board " << i << ": " << read_text(dir / ("err" + std::to_string(i)));
        }
        auto fast = machine(false);
        for (int i = 0; i < kBoards; ++i) {
            RunResult r = run_tool(fast, {"-a", "-x", std::to_string(i)}, dir.path());
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, mac_line(i) + "TALVOVPD finished successfully\n\n")
                << how << " board " << i;
        }
    }
}

// A run selecting the second board by name while another run holds the
// first: the name stays Talvo2#2, the run succeeds, and the held board sees
// nothing but reads of its base address registers and its chip identifier.
TEST_F(Concurrency, NamingWalkLeavesAHeldBoardAlone) {
    auto file = machine(false);
    auto image = dir / "board1.eeprom";
    write_file(image, master_image());
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    auto trace = dir / "trace.txt";
    RunResult r = run_tool(file, {"-n", "Talvo2#2", "-e"}, dir.path(), trace);
    close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(image), master_image());
    EXPECT_EQ(read_file(dir / "board2.eeprom"), std::vector<uint8_t>(1024, 0x00));

    // The trace up to the mapping of the second board is the walk past the
    // first one.
    char second_map[32];
    std::snprintf(second_map, sizeof second_map, "map %08x 4000", mem_base(1));
    std::string text = read_text(trace), line;
    std::vector<std::string> walk;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == second_map) break;
        walk.push_back(line);
        line.clear();
    }
    ASSERT_LT(walk.size(), text.size()) << "no mapping of the second board";
    bool chip_read = false;
    for (const std::string& l : walk) {
        EXPECT_EQ(l.find(".w"), std::string::npos) << l;
        EXPECT_EQ(l.rfind("eeprom", 0), std::string::npos) << l;
        if (l.rfind("reg.", 0) == 0) {
            EXPECT_EQ(l, "reg.r8 011b b3");
            chip_read = true;
        }
    }
    EXPECT_TRUE(chip_read);
}

}  // namespace
