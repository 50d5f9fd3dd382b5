// One run per adapter at a time: a run that meets an adapter another run
// holds ends at once with a message naming the adapter, and changes nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

class Lock : public E2E {
protected:
    void SetUp() override { set_eeprom(master_image()); }
    std::string busy_line() const {
        return "mtlib: adapter 01:00.0 is in use by another run (its EEPROM image '" +
               image_path().string() + "' is locked)\n";
    }
};

TEST_F(Lock, AHeldAdapterEndsTheRunAtOnce) {
    int fd = open(image_path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-a"}, {"-l"}, {"-e"}, {"-R", "out.raw"}}) {
        auto r = run(args, true);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, busy_line()) << args[0];
        // -l has printed the table's header when it meets the adapter.
        if (args[0] != "-l") {
            EXPECT_EQ(r.out, "") << args[0];
        }
        // Nothing reached the adapter's registers or its EEPROM.
        for (const auto& line : trace_lines()) {
            EXPECT_EQ(line.rfind("reg.", 0), std::string::npos) << line;
            EXPECT_EQ(line.rfind("eeprom.w", 0), std::string::npos) << line;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.raw"));
    EXPECT_EQ(eeprom(), master_image());
    close(fd);
    EXPECT_EQ(run({"-a"}).status, 0);
}

TEST_F(Lock, TwoRunsOnOneAdapterNeverInterleave) {
    // The first run programs on a realtime machine (about 0.6 s of writes,
    // then the loader's 0.8 s); the second starts while the first holds the
    // adapter.
    host.realtime = true;
    spec.write_us = 2000;
    auto image = master_image();
    image[600] = 0x42;
    write_file(dir / "new.raw", image);
    auto machine = write_machine(dir.path(), host, {spec});

    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        RunResult r = run_tool(machine, {"-P", "new.raw"}, dir.path());
        _exit(r.status);
    }
    // Wait until the first run has written to the EEPROM.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(image_path()) == master_image() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    RunResult second = run_tool(machine, {"-e"}, dir.path());
    int status = 0;
    waitpid(first, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, busy_line());
    EXPECT_EQ(eeprom(), image);  // the first run's image, not a mix with the erase
}

}  // namespace
