// Reading an strace log of a program that worked on a (fake) sysfs PCI tree:
// which files of which function it opened for writing, mapped and wrote.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace testsupport {

// The system calls the checker needs, for strace's -e trace=.
inline constexpr const char* kSysfsTraceCalls = "openat,mmap,pread64,pwrite64,write,close";

struct SysfsTraceRules {
    std::string devices;  // the devices folder as the program saw it, ending in '/'
    std::string opened;   // the one function folder the program may write
    // Function folders whose resource0 may be mapped read-only.
    std::vector<std::string> readable;
    // Function folders whose config may not be read past the 64-byte header.
    std::vector<std::string> header_only;
};

struct SysfsTraceFindings {
    std::vector<std::string> violations;     // the offending trace lines, explained
    std::set<std::string> mapped_writable;   // files under `devices` mapped with PROT_WRITE
    std::set<std::string> mapped_read_only;  // ... and without
};

// Follows the descriptors of the log (strace -qq -s 0 -e trace=kSysfsTraceCalls,
// one process) and reports every file under `devices` outside `opened` that
// was opened for writing, mapped (other than a read-only mapping of a
// `readable` resource0) or written, and every read past the header of a
// `header_only` config.
SysfsTraceFindings check_sysfs_trace(const std::string& log, const SysfsTraceRules& rules);

// True when strace runs here.
bool strace_available();

}  // namespace testsupport
