#include "app/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace tv::progress {
namespace {

constexpr const char* kVariable = "TALVOVPD_PROGRESS_FD";
constexpr int kFullPercent = 100;

int stream = -1;           // the descriptor, -1 when there is none
const char* current = "";  // the phase
int total = 0;             // bytes of the phase's transfer
int done = 0;              // of them, done
int written_percent = -1;  // the percent of the phase's last line

// A decimal descriptor that is open for writing, or -1.
int descriptor(const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || fd < 0 || fd > 0x7FFFFFFF) return -1;
    const int flags = fcntl(static_cast<int>(fd), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
    return static_cast<int>(fd);
}

void write_line(int percent) {
    if (stream < 0) return;
    char line[48];
    const int n = std::snprintf(line, sizeof line, "%s %d\n", current, percent);
    written_percent = percent;
    ssize_t at = 0;
    while (at < n) {
        const ssize_t w = ::write(stream, line + at, static_cast<size_t>(n - at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            stream = -1;  // the reader is gone: the run goes on without it
            return;
        }
        at += w;
    }
}

}  // namespace

void open_from_environment() {
    stream = descriptor(std::getenv(kVariable));
    // A write to a pipe whose reader is gone then fails instead of ending
    // the run, inside a write window perhaps.
    if (stream >= 0) std::signal(SIGPIPE, SIG_IGN);
}

void phase(const char* name, int bytes) {
    current = name;
    total = bytes;
    done = 0;
    write_line(0);
}

void advance(int bytes) {
    if (stream < 0 || total <= 0) return;
    done += bytes;
    const int percent = done >= total ? kFullPercent : done * kFullPercent / total;
    if (percent > written_percent) write_line(percent);
}

void finish() {
    current = "done";
    total = done = 0;
    write_line(kFullPercent);
}

void reset_state() {
    stream = -1;
    current = "";
    total = done = 0;
    written_percent = -1;
}

}  // namespace tv::progress
