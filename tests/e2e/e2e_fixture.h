// Shared fixture of the end-to-end tests: a simulated machine in a temporary
// folder, the tool run against it, and helpers for the console layout.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/machine_builder.h"
#include "tests/support/run_tool.h"

namespace testsupport {

// A step line: title (with its dots), blanks up to column 54, the status word.
inline std::string status_line(const std::string& title, const std::string& status = "ok") {
    std::string line = title;
    if (line.size() < 54) line.append(54 - line.size(), ' ');
    return line + "[" + status + "]\n";
}

inline std::string banner() {
    return "\nTALVOVPD  v1.14.4.2 (beta) (20060130)\n\n";
}

inline std::string detect_lines(int size, int dots) {
    return "Detect EEPROM: ." + std::string(static_cast<size_t>(dots), '.') + "\n" +
           status_line("") + "  - Size:    " + std::to_string(size) + " bytes\n" +
           "  - Address: 0x0000\n";
}

inline std::string verbose_head(int size, int dots) {
    return banner() + status_line("Scan for devices: ...") + status_line("Open device: ...") +
           detect_lines(size, dots);
}

class E2E : public testing::Test {
protected:
    TempDir dir;
    AdapterSpec spec;  // one two-port Talvo2 board, 1024-byte EEPROM
    HostSpec host;

    std::filesystem::path image_path() const { return dir / "board1.eeprom"; }
    std::filesystem::path trace_path() const { return dir / "trace.txt"; }
    std::vector<uint8_t> eeprom() const { return read_file(image_path()); }
    void set_eeprom(const std::vector<uint8_t>& image) const { write_file(image_path(), image); }

    RunResult run(const std::vector<std::string>& args, bool trace = false) {
        auto machine = write_machine(dir.path(), host, {spec});
        if (trace) std::filesystem::remove(trace_path());
        return run_tool(machine, args, dir.path(), trace ? trace_path() : std::filesystem::path());
    }
    std::vector<std::string> trace_lines() const {
        std::vector<std::string> lines;
        std::string text = read_text(trace_path()), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
};

}  // namespace testsupport
