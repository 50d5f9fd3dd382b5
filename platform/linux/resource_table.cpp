/*
 * Turns the text of a sysfs resource file into a vector indexed by BAR, treating an unreadable
 * file as empty text.
 */
#include "platform/linux/resource_table.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace linux_host {

std::vector<Resource> parse_resource_table(const std::string& text) {
    std::vector<Resource> table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Resource r;
        // A failed sscanf may already have filled start, so the region is reset. It is still
        // pushed, which keeps later lines at their BAR number.
        if (std::sscanf(line.c_str(), "%" SCNx64 " %" SCNx64 " %" SCNx64, &r.start, &r.end,
                        &r.flags) != 3)
            r = Resource{};
        table.push_back(r);
    }
    if (table.size() < kBarCount) table.resize(kBarCount);
    return table;
}

std::vector<Resource> read_resource_table(const std::filesystem::path& device_dir) {
    std::ifstream in(device_dir / "resource");
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return parse_resource_table(text.str());
}

}  // namespace linux_host
