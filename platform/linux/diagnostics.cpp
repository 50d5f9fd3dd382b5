/*
 * Prefixes each message and hands it to the first outlet that is set: the sink, then the writer,
 * then standard error.
 */
#include "platform/linux/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "mtlib/platform.h"

namespace linux_host {

Diagnostics::Diagnostics(Sink sink) : sink_(std::move(sink)) {}

void Diagnostics::line(const std::string& text) {
    std::string full = "talvovpd: " + text;
    if (sink_) {
        sink_(full);
        return;
    }
    if (writer_ != nullptr) {
        writer_(full.c_str());
        return;
    }
    platform::end_console_line();
    std::fprintf(stderr, "%s\n", full.c_str());
}

void Diagnostics::once(const std::string& key, const std::string& text) {
    // insert() reports true for a new key only, so later texts under that key are dropped.
    if (said_.insert(key).second) line(text);
}

// Text beyond 511 characters is cut.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace linux_host
