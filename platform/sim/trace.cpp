/*
 * Formats accesses of the simulated machine as text lines and appends them to a file. The public
 * methods each build their line in a local buffer and hand it to put(), which ends it with a
 * newline. Configuration and register accesses go through access() first, which adds the violation
 * and loader lines that the write's Effect calls for.
 */
#include "platform/sim/trace.h"

#include <cerrno>
#include <cstring>

#include "platform/sim/machine_file.h"

namespace sim {
namespace {

constexpr size_t kLine = 96;

// The value field of an access of `width` bytes: 2, 4 or 8 digits.
int digits(int width) {
    // One byte takes two hexadecimal digits, so a 16-bit access, width 2, is padded to 4.
    return width * 2;
}

}  // namespace

std::unique_ptr<Trace> Trace::open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f)
        throw file_error(path, 0,
                         std::string("cannot open the trace file: ") + std::strerror(errno));
    // Line buffered: each complete line reaches the file at once.
    std::setvbuf(f, nullptr, _IOLBF, 1 << 16);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Trace>(new Trace(f));
}

Trace::Trace(std::FILE* f) : file_(f) {}

// file_ is never null here, because open() throws before it builds a Trace without a file. Closing
// also writes out what is still buffered.
Trace::~Trace() {
    std::fclose(file_);
}

void Trace::flush() {
    std::fflush(file_);
}

void Trace::put(const char* line) {
    std::fputs(line, file_);
    std::fputc('\n', file_);
}

void Trace::access(const char* line, const Effect& e) {
    // A dropped write leaves only its "violation" line, as nothing took effect. One that took
    // effect but broke the rule leaves its plain line first and then the same line with the
    // prefix.
    if (e.dropped || e.violation) {
        // The 16 extra bytes hold the ten characters of "violation ", so the prefix cannot cut the
        // line.
        char v[kLine + 16];
        std::snprintf(v, sizeof v, "violation %s", line);
        if (e.violation) put(line);
        put(v);
    } else {
        put(line);
    }
    // Zero is a value that can be written, so only a negative loader means that there was no such
    // write.
    if (e.loader >= 0) {
        char l[kLine];
        std::snprintf(l, sizeof l, "loader %04x", static_cast<unsigned>(e.loader));
        put(l);
    }
}

void Trace::cfg(Dir d, int width, uint16_t bus_devfn, uint16_t offset, uint32_t value, bool failed,
                const Effect& e) {
    char line[kLine];
    // n is where the value field starts. The address packs bus, device and function: 0x011A prints
    // as 01:03.2.
    int n =
        std::snprintf(line, sizeof line, "cfg.%c%d %02x:%02x.%x %02x ", static_cast<char>(d),
                      width * 8, bus_devfn >> 8, (bus_devfn >> 3) & 0x1F, bus_devfn & 7, offset);
    if (failed)
        std::snprintf(line + n, sizeof line - n, "fail");
    else
        std::snprintf(line + n, sizeof line - n, "%0*x", digits(width), value);
    access(line, e);
}

void Trace::reg(Dir d, int width, uint32_t offset, uint32_t value, const Effect& e) {
    char line[kLine];
    std::snprintf(line, sizeof line, "reg.%c%d %04x %0*x", static_cast<char>(d), width * 8, offset,
                  digits(width), value);
    access(line, e);
}

void Trace::port(Dir d, int width, uint16_t port, uint32_t value) {
    char line[kLine];
    std::snprintf(line, sizeof line, "port.%c%d %04x %0*x", static_cast<char>(d), width * 8, port,
                  digits(width), value);
    put(line);
}

void Trace::mem(Dir d, int width, uint32_t phys, uint32_t value) {
    char line[kLine];
    std::snprintf(line, sizeof line, "mem.%c%d %08x %0*x", static_cast<char>(d), width * 8, phys,
                  digits(width), value);
    put(line);
}

void Trace::signal(const char* name) {
    char line[kLine];
    std::snprintf(line, sizeof line, "signal %s", name);
    put(line);
}

void Trace::map(uint32_t phys, uint32_t size) {
    char line[kLine];
    std::snprintf(line, sizeof line, "map %08x %x", phys, size);
    put(line);
}

void Trace::eeprom_write(uint16_t offset, uint32_t value) {
    char line[kLine];
    std::snprintf(line, sizeof line, "eeprom.w %04x %08x", offset, value);
    put(line);
}

}  // namespace sim
