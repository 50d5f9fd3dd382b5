// A stand-in for the tool in the line benchmark's start figure, placed beside
// a copy of talvoline as its "talvovpd": it appends the time of its own exec
// (the monotonic clock, in nanoseconds) as one line to the file that
// TALVOLINE_BENCH_STAMPS names and then runs the real tool
// (TALVOLINE_BENCH_TOOL) with the same arguments, in the same process.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int, char** argv) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* stamps = std::getenv("TALVOLINE_BENCH_STAMPS");
    const char* tool = std::getenv("TALVOLINE_BENCH_TOOL");
    if (stamps == nullptr || tool == nullptr) return 127;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%lld\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    const int fd = open(stamps, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // One write of one short line: stamps of tools started at once never mix.
    if (fd < 0 || write(fd, line, static_cast<size_t>(n)) != n) return 127;
    close(fd);
    argv[0] = const_cast<char*>(tool);
    execv(tool, argv);
    return 127;
}
