// One-line diagnostics of the Linux host backend.
//
// The backend explains on standard error why the host refuses something (no
// root, a kernel driver bound to the adapter, a port outside every I/O window,
// ...), one line per cause. The library above only sees a failed call; the
// line tells the technician what to do about it.
//
// Every line of the backend passes through Diagnostics::line. A backend made
// without a sink of its own hands its lines to the writer the tool set
// (platform set_line_writer: the tool ends an open status line there first),
// and without one writes them to standard error after
// platform::end_console_line(), which does the same through the tool's hook.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace linux_host {

class Diagnostics {
public:
    // Receives one finished line without its line feed.
    using Sink = std::function<void(const std::string& line)>;

    // An empty sink writes to standard error.
    explicit Diagnostics(Sink sink = {});

    // The tool's writer of backend lines; null: standard error.
    void set_writer(void (*writer)(const char* line)) { writer_ = writer; }

    // Writes "talvovpd: <text>".
    void line(const std::string& text);
    // Like line(), but only the first time for `key` in this run.
    void once(const std::string& key, const std::string& text);

private:
    Sink sink_;
    void (*writer_)(const char* line) = nullptr;
    std::set<std::string> said_;
};

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace linux_host
