// Trace: the access log of the simulated machine, one line per access,
// appended to a file. Fields are separated by one blank; numbers are
// lower-case hexadecimal without prefix, values padded to their width:
//
//   cfg.r16 01:00.0 04 0007     configuration access through the BIOS ("fail" when refused)
//   reg.w8 0004 01              register-file access as the adapter sees it
//   port.w8 e000 02             port access
//   mem.r32 fe000000 ffffffff   memory access that no adapter decodes
//   map fe000000 4000           physical range mapped
//   eeprom.w 0100 11223344      EEPROM write that completed and stored
//   loader 8200                 loader control register written
//   violation reg.w8 0100 02    protected write outside a write window
//
// Each line is handed to the file as a whole when it is complete (the stream
// is line buffered), so the file is complete at every moment: a test can read
// it while the machine is still alive, and a run that ends by std::exit, abort
// or a signal loses nothing. Measured, a line costs under a microsecond.
// A machine without a trace holds a null Trace pointer: one branch per access.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace sim {

// What a write did beyond storing its value, for the trace.
struct Effect {
    bool dropped = false;    // a protected write outside a write window: nothing happened
    bool violation = false;  // took effect but broke the write-window rule (EEPROM write)
    int32_t loader = -1;     // the value written to the loader control register, if any

    void merge(const Effect& o) {
        dropped = dropped || o.dropped;
        violation = violation || o.violation;
        if (o.loader >= 0) loader = o.loader;
    }
};

enum class Dir : char { Read = 'r', Write = 'w' };

class Trace {
public:
    // Opens `path` for appending; throws MachineFileError when it cannot.
    static std::unique_ptr<Trace> open(const std::string& path);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    void cfg(Dir d, int width, uint16_t bus_devfn, uint16_t offset, uint32_t value, bool failed,
             const Effect& e = {});
    void reg(Dir d, int width, uint32_t offset, uint32_t value, const Effect& e = {});
    void port(Dir d, int width, uint16_t port, uint32_t value);
    void mem(Dir d, int width, uint32_t phys, uint32_t value);
    void map(uint32_t phys, uint32_t size);
    void eeprom_write(uint16_t offset, uint32_t value);
    // The machine sent the run a signal ("SIGINT", ...).
    void signal(const char* name);
    void flush();

private:
    explicit Trace(std::FILE* f);
    // Writes the access line, prefixed or followed by "violation" as `e` says,
    // then the loader line.
    void access(const char* line, const Effect& e);
    void put(const char* line);

    std::FILE* file_;
};

}  // namespace sim
