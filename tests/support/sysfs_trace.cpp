/*
 * Replays a system call log line by line to find forbidden access to device files. Each line is
 * split into name, arguments and result; successful opens fill a map from descriptor to path, and
 * later calls are judged by the path found there. The log must therefore be in call order and come
 * from one process, as descriptor numbers are reused.
 */
#include "tests/support/sysfs_trace.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

namespace testsupport {
namespace {

// The added slash makes this a test for whole folder names: "/d/a" holds "/d/a/x" but neither
// "/d/ab/x" nor itself.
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
    // For "3, 4" the first round takes "3" and moves from 0 to 3; the second finds no separator,
    // takes "4" and ends the loop. An empty text yields one empty part.
    for (size_t at = 0, next; at != std::string::npos;
         at = next == std::string::npos ? next : next + 2) {
        next = args.find(", ", at);
        parts.push_back(args.substr(at, next == std::string::npos ? next : next - at));
    }
    return parts;
}

// One system call of the log: "[pid ]name(arguments) = result".
struct Call {
    std::string name;
    std::vector<std::string> arguments;
    std::string result;
};

bool parse_call(const std::string& line, Call& call) {
    size_t open = line.find('(');
    size_t close = line.rfind(") = ");
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    // The name starts after the last blank before the bracket, which skips a process prefix;
    // without a blank it starts the line.
    size_t start = line.find_last_of(' ', open);
    start = start == std::string::npos ? 0 : start + 1;
    call.name = line.substr(start, open - start);
    call.arguments = split_arguments(line.substr(open + 1, close - open - 1));
    call.result = line.substr(close + 4);
    // Keeps only the value: "-1 ENOENT (No such file or directory)" becomes "-1".
    if (size_t blank = call.result.find(' '); blank != std::string::npos) call.result.resize(blank);
    return true;
}

// The path of an openat argument ("\"/sys/...\""), without its quotes.
std::string unquoted(const std::string& text) {
    // The length check keeps a single quote character from counting as both ends.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
    return text.substr(1, text.size() - 2);
}

}  // namespace

SysfsTraceFindings check_sysfs_trace(const std::string& log, const SysfsTraceRules& rules) {
    SysfsTraceFindings found;
    std::map<std::string, std::string> fds;  // open descriptor -> path
    auto foreign = [&](const std::string& path) {
        return path.rfind(rules.devices, 0) == 0 && !under(path, rules.opened);
    };
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        Call call;
        if (!parse_call(line, call)) continue;
        const auto& args = call.arguments;
        if (call.name == "openat" && args.size() >= 3) {
            if (call.result.empty() || call.result[0] == '-') continue;
            const std::string path = unquoted(args[1]);
            // Read-only opens are recorded too, since a later mapping or write needs the path. A
            // reused number replaces its old entry.
            fds[call.result] = path;
            const bool writable = args[2].find("O_RDWR") != std::string::npos ||
                                  args[2].find("O_WRONLY") != std::string::npos;
            if (writable && foreign(path))
                found.violations.push_back("opened for writing: " + line);
            continue;
        }
        // mmap has its descriptor fifth, after address, length, protection and flags; the other
        // calls have it first.
        const std::string fd =
            call.name == "mmap" ? (args.size() > 4 ? args[4] : "") : (args.empty() ? "" : args[0]);
        auto it = fds.find(fd);
        // Skips descriptors with no recorded open, such as standard output or the -1 of an
        // anonymous mapping.
        if (it == fds.end()) continue;
        const std::string path = it->second;
        if (call.name == "close") {
            fds.erase(it);
        } else if (call.name == "mmap") {
            const bool writable =
                args.size() > 2 && args[2].find("PROT_WRITE") != std::string::npos;
            // Collected for the permitted folder as well, so a test can check which mappings took
            // place.
            if (path.rfind(rules.devices, 0) == 0)
                (writable ? found.mapped_writable : found.mapped_read_only).insert(path);
            const bool may_read = !writable && listed(rules.readable, path, "resource0");
            if (foreign(path) && !may_read) found.violations.push_back("mapped: " + line);
        } else if (call.name == "pwrite64" || call.name == "write") {
            if (foreign(path)) found.violations.push_back("written: " + line);
        } else if (call.name == "pread64" && args.size() == 4 &&
                   listed(rules.header_only, path, "config")) {
            // The requested count plus the offset gives the end of the read: 4 bytes at 60 end at
            // 64 and pass, 4 bytes at 61 end at 65 and are reported.
            if (std::stoul(args[2]) + std::stoul(args[3]) > 64)
                found.violations.push_back("read past the header: " + line);
        }
    }
    return found;
}

bool strace_available() {
    // The shell returns a nonzero status when it cannot find the program, so a missing strace
    // gives false.
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

}  // namespace testsupport
