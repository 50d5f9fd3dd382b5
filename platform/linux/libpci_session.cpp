/*
 * Wraps the PCI library so that its fatal errors come back as false instead of ending the process.
 * Calls that can fail run inside trapped(), which arms a jump target that on_error() returns to.
 * The message passes through a file-level buffer, from which open() copies it into error_.
 */
#include "platform/linux/libpci_session.h"

extern "C" {
#include <pci/pci.h>
}

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace linux_host {
namespace {

// The library reports through plain function pointers, so the trap lives in
// file-level state; the backend is single-threaded like the tool.
std::jmp_buf* g_trap = nullptr;
char g_error[256];
char g_warning[256];

// The library does not expect this callback to return, so it either jumps back into trapped() or
// aborts when no trap is armed.
__attribute__((noreturn, format(printf, 1, 2))) void on_error(char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_error, sizeof g_error, fmt, ap);
    va_end(ap);
    if (g_trap) std::longjmp(*g_trap, 1);
    std::fprintf(stderr, "talvovpd: PCI access library: %s\n", g_error);
    std::abort();
}

__attribute__((format(printf, 1, 2))) void on_warning(char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_warning, sizeof g_warning, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 1, 2))) void on_debug(char*, ...) {}

// Runs `call` (which must hold no objects with destructors) with the library's
// fatal errors turned into a false result.
template <typename Call>
bool trapped(Call&& call) {
    // The jump buffer lives in this stack frame, so g_trap must be cleared on both ways out; a
    // later jump would land in a dead frame. Calls must not nest, since the inner one would disarm
    // the outer.
    std::jmp_buf here;
    g_trap = &here;
    if (setjmp(here) != 0) {
        g_trap = nullptr;
        return false;
    }
    call();
    g_trap = nullptr;
    return true;
}

}  // namespace

LibPciSession::~LibPciSession() {
    if (access_) trapped([this] { pci_cleanup(access_); });
}

bool LibPciSession::open(const std::string& bus_pci_path) {
    // access_ is set before anything can fail under the trap, so the destructor also cleans up
    // after a failed open.
    access_ = pci_alloc();
    access_->method = PCI_ACCESS_SYS_BUS_PCI;
    access_->error = on_error;
    access_->warning = on_warning;
    access_->debug = on_debug;
    // Kept outside the trapped call, because longjmp would skip the string's destructor.
    std::string path = bus_pci_path;  // the library wants a mutable string
    g_error[0] = '\0';
    bool ok = trapped([&] {
        pci_set_param(access_, const_cast<char*>("sysfs.path"), path.data());
        pci_init(access_);
        pci_scan_bus(access_);
    });
    if (!ok) error_ = g_error;
    return ok;
}

pci_dev* LibPciSession::devices() const {
    return access_ ? access_->devices : nullptr;
}

bool LibPciSession::read(pci_dev* device, int pos, uint8_t* buffer, int length) {
    int result = 0;
    bool ok = trapped([&] { result = pci_read_block(device, pos, buffer, length); });
    // result counts only when no error was trapped; the library itself returns 0 for a failed
    // transfer.
    return ok && result != 0;
}

bool LibPciSession::write(pci_dev* device, int pos, const uint8_t* buffer, int length) {
    uint8_t copy[8];
    // The length is checked before the copy, which holds at most 8 bytes; longer writes are
    // refused, not split.
    if (length < 0 || length > static_cast<int>(sizeof copy)) return false;
    std::memcpy(copy, buffer, static_cast<size_t>(length));
    int result = 0;
    bool ok = trapped([&] { result = pci_write_block(device, pos, copy, length); });
    return ok && result != 0;
}

std::string LibPciSession::take_warning() {
    std::string text = g_warning;
    g_warning[0] = '\0';
    return text;
}

}  // namespace linux_host
