#include "tests/support/sysfs_trace.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

namespace testsupport {
namespace {

bool under(const std::string& path, const std::string& dir) {
    return path.rfind(dir + "/", 0) == 0;
}

bool listed(const std::vector<std::string>& dirs, const std::string& path,
            const std::string& file) {
    return std::find_if(dirs.begin(), dirs.end(), [&](const std::string& dir) {
               return path == dir + "/" + file;
           }) != dirs.end();
}

std::vector<std::string> split_arguments(const std::string& args) {
    std::vector<std::string> parts;
    for (size_t at = 0, next; at != std::string::npos;
         at = next == std::string::npos ? next : next + 2) {
        next = args.find(", ", at);
        parts.push_back(args.substr(at, next == std::string::npos ? next : next - at));
    }
    return parts;
}

}  // namespace

SysfsTraceFindings check_sysfs_trace(const std::string& log, const SysfsTraceRules& rules) {
    static const std::regex open_re(R"re(openat\(AT_FDCWD, "([^"]+)", ([A-Z_|]+).*\)\s+= (\d+))re");
    static const std::regex fd_re(R"re(\b(mmap|pread64|pwrite64|write|close)\((.*)\)\s+= )re");
    SysfsTraceFindings found;
    std::map<std::string, std::string> fds;  // open descriptor -> path
    auto foreign = [&](const std::string& path) {
        return path.rfind(rules.devices, 0) == 0 && !under(path, rules.opened);
    };
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, open_re)) {
            fds[m[3]] = m[1];
            const bool writable = m[2].str().find("O_RDWR") != std::string::npos ||
                                  m[2].str().find("O_WRONLY") != std::string::npos;
            if (writable && foreign(m[1]))
                found.violations.push_back("opened for writing: " + line);
            continue;
        }
        if (!std::regex_search(line, m, fd_re)) continue;
        const std::string call = m[1];
        const auto parts = split_arguments(m[2]);
        const std::string fd = call == "mmap" ? (parts.size() > 4 ? parts[4] : "") : parts[0];
        auto it = fds.find(fd);
        if (it == fds.end()) continue;
        const std::string path = it->second;
        if (call == "close") {
            fds.erase(it);
        } else if (call == "mmap") {
            const bool writable =
                parts.size() > 2 && parts[2].find("PROT_WRITE") != std::string::npos;
            if (path.rfind(rules.devices, 0) == 0)
                (writable ? found.mapped_writable : found.mapped_read_only).insert(path);
            const bool may_read = !writable && listed(rules.readable, path, "resource0");
            if (foreign(path) && !may_read) found.violations.push_back("mapped: " + line);
        } else if (call == "pwrite64" || call == "write") {
            if (foreign(path)) found.violations.push_back("written: " + line);
        } else if (call == "pread64" && parts.size() == 4 &&
                   listed(rules.header_only, path, "config")) {
            if (std::stoul(parts[2]) + std::stoul(parts[3]) > 64)
                found.violations.push_back("read past the header: " + line);
        }
    }
    return found;
}

bool strace_available() {
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

}  // namespace testsupport
