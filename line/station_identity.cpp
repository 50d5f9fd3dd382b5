// The station's name and this PC's identity; see station_identity.h.
#include "line/station_identity.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace talvoline {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHostNameMax = 256;
constexpr int kMadeUpBytes = 16;  // as many as a system machine id holds
// The system's machine ids, in the order they are tried.
const char* const kSystemIds[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The first line of `path`, trimmed; empty when unreadable.
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

fs::path config_folder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
    return {};
}

std::string made_up_id() {
    std::random_device random;
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < kMadeUpBytes; ++i) {
        const unsigned v = random() & 0xFF;
        id += kHex[v >> 4];
        id += kHex[v & 0xF];
    }
    return id;
}

}  // namespace

std::string host_name() {
    char buf[kHostNameMax] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "station";
    return buf;
}

std::string machine_identity() {
    if (const char* set = std::getenv("TALVOLINE_MACHINE_ID"); set && *set) return set;
    for (const char* path : kSystemIds)
        if (std::string id = first_line(path); !id.empty()) return id;
    const fs::path folder = config_folder();
    if (!folder.empty()) {
        const fs::path file = folder / "talvoline" / "machine-id";
        if (std::string id = first_line(file); !id.empty()) return id;
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        const std::string id = made_up_id();
        const fs::path part = file.string() + ".new";
        {
            std::ofstream out(part);
            out << id << "\n";
        }
        // Two first runs at once keep the one linked into place first.
        if (!ec && fs::exists(part) && link(part.c_str(), file.c_str()) == 0) {
            fs::remove(part, ec);
            return id;
        }
        fs::remove(part, ec);
        if (std::string kept = first_line(file); !kept.empty()) return kept;
    }
    return "host:" + host_name();
}

}  // namespace talvoline
