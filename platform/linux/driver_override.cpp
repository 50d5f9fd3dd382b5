#include "platform/linux/driver_override.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace linux_host {
namespace {

constexpr int kSlots = 8;          // functions held at once (the tool holds one)
constexpr size_t kPathMax = 4096;  // a sysfs path
constexpr size_t kTextMax = 256;   // a driver name, with room to spare
constexpr const char* kEmpty = "(null)";

constexpr size_t kLineMax = 2 * kPathMax + 256;  // the line of a failed restore

struct Slot {
    volatile sig_atomic_t held;
    uint16_t bus_devfn;
    char path[kPathMax];
    char saved[kTextMax];
    size_t saved_length;
    char failed_line[kLineMax];  // written to standard error when the restore fails
    size_t failed_length;
};

Slot g_slots[kSlots];  // saved overrides; only `held` slots mean anything

// Signals whose default action ends the process without a handler of the
// tool's: a reader of standard output that went away (SIGPIPE), an assertion
// (SIGABRT), a fault (SIGSEGV, SIGBUS: a mapped register file that went away
// under the run, say), and the ones a user or a script may send that the
// tool does not stop at (SIGALRM, SIGUSR1, SIGUSR2).
constexpr int kEndingSignals[] = {SIGPIPE, SIGABRT, SIGSEGV, SIGBUS, SIGALRM, SIGUSR1, SIGUSR2};
bool g_endings_guarded = false;  // the handler below is installed

// The file's text without its line feed; false when it cannot be read.
bool read_text(const char* path, char* text, size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    if (n < 0) return false;
    text[n] = '\0';
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
    return true;
}

// One write of the whole text; sysfs takes a store in one call.
bool write_text(const char* path, const char* text, size_t length) {
    int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::write(fd, text, length);
    ::close(fd);
    return n == static_cast<ssize_t>(length);
}

// A restore that fails is said on standard error (a plain write: this may
// run in a signal handler), with the command that clears the file by hand.
void restore_slot(Slot& slot) noexcept {
    if (!slot.held) return;
    int saved_errno = errno;
    if (!write_text(slot.path, slot.saved, slot.saved_length))
        (void)!::write(STDERR_FILENO, slot.failed_line, slot.failed_length);
    slot.held = 0;
    errno = saved_errno;
}

void restore_slots() noexcept;

// Puts the overrides back and lets the signal do what it would have done: the
// handler was installed with SA_RESETHAND, so the disposition is the default
// again and the raised signal ends the process once the handler returns (a
// fault's instruction, run again, would raise it anew as well).
extern "C" void restore_then_end(int signal_number) {
    restore_slots();
    raise(signal_number);
}

// Once, at the first hold: a signal that would end the process where it
// stands (the tool leaves SIGPIPE to end a run whose reader went away) must
// not leave the override behind. Signals the tool handles or ignores are left
// as they are.
void guard_endings() {
    if (g_endings_guarded) return;
    g_endings_guarded = true;
    for (int signal_number : kEndingSignals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = restore_then_end;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal_number, &action, nullptr);
    }
}

void restore_slots() noexcept {
    for (auto& slot : g_slots) restore_slot(slot);
}

}  // namespace

bool hold_driver_override(const SysfsDevice& device, Diagnostics& diag) {
    for (auto& slot : g_slots)
        if (slot.held && slot.bus_devfn == device.bus_devfn) return true;
    Slot* free_slot = nullptr;
    for (auto& slot : g_slots)
        if (!slot.held) free_slot = &slot;
    std::string path = (device.dir / "driver_override").string();
    if (free_slot == nullptr || path.size() >= kPathMax) return false;
    char current[kTextMax];
    if (!read_text(path.c_str(), current, sizeof current)) {
        diag.once("override:" + device.name,
                  format("cannot keep kernel drivers off %s for the run (%s: %s); a driver "
                         "loaded meanwhile could take the adapter",
                         device.name.c_str(), path.c_str(), std::strerror(errno)));
        return false;
    }
    Slot& slot = *free_slot;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    bool empty = current[0] == '\0' || std::strcmp(current, kEmpty) == 0 ||
                 std::strcmp(current, kOverrideName) == 0;
    std::string saved = empty ? std::string("\n") : std::string(current) + "\n";
    std::memcpy(slot.saved, saved.c_str(), saved.size() + 1);
    slot.saved_length = saved.size();
    slot.bus_devfn = device.bus_devfn;
    std::string restored = std::string(empty ? "" : current);
    std::string failed = format(
        "talvovpd: cannot put back the driver_override of %s ('%s' again, in %s); the "
        "tool's name is left there: echo %s | sudo tee %s\n",
        device.name.c_str(), restored.c_str(), path.c_str(), restored.c_str(), path.c_str());
    if (failed.size() >= kLineMax) failed.resize(kLineMax - 1);
    std::memcpy(slot.failed_line, failed.c_str(), failed.size() + 1);
    slot.failed_length = failed.size();
    std::string ours = std::string(kOverrideName) + "\n";
    if (!write_text(slot.path, ours.c_str(), ours.size())) {
        diag.once("override:" + device.name,
                  format("cannot keep kernel drivers off %s for the run (writing %s: %s); a "
                         "driver loaded meanwhile could take the adapter",
                         device.name.c_str(), path.c_str(), std::strerror(errno)));
        return false;
    }
    guard_endings();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.held = 1;
    return true;
}

void restore_driver_override(uint16_t bus_devfn) {
    for (auto& slot : g_slots)
        if (slot.held && slot.bus_devfn == bus_devfn) restore_slot(slot);
}

void restore_all_driver_overrides() noexcept {
    restore_slots();
}

}  // namespace linux_host
