/*
 * Keeps an EEPROM's bytes in memory and carries stored bytes on to its image file. The constructor
 * opens or creates the file, then tries to map it. A write passes through the address wrap and the
 * decoding faults into bytes_, collecting the touched cells in a list, and write_through() copies
 * just those cells to the file. Reads are served from bytes_ alone, which lock() refreshes from
 * the file.
 */
#include "platform/sim/eeprom.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mtlib/platform.h"
#include "platform/sim/machine_file.h"

namespace sim {
namespace {

constexpr uint32_t kPageSize = 16;  // the EEPROM's write page, for disturb faults

}  // namespace

Eeprom::Eeprom(const AdapterDesc& a, const std::string& machine_path)
    : bytes_(a.eeprom_size, 0xFF),
      faults_(a.faults),
      path_(a.eeprom_image.string()),
      machine_path_(machine_path),
      image_line_(a.eeprom_image_line) {
    if (a.image_exists)
        open_existing();
    else
        create();
    map_image();
}

Eeprom::~Eeprom() {
    if (shared_ != nullptr) ::munmap(shared_, bytes_.size());
    if (fd_ >= 0) ::close(fd_);
}

// A failed mapping is no error: shared_ stays null and write_through() falls back to pwrite on
// fd_, which must already be open here.
void Eeprom::map_image() {
    void* p = ::mmap(nullptr, bytes_.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) shared_ = static_cast<uint8_t*>(p);
}

void Eeprom::fail(const std::string& what) const {
    // Taken first, because building the message below may change errno.
    int err = errno;
    throw file_error(machine_path_, image_line_,
                     "eeprom_image: '" + path_ + "' " + what + ": " + std::strerror(err));
}

void Eeprom::open_existing() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) fail("cannot be opened");
    ssize_t n = ::pread(fd_, bytes_.data(), bytes_.size(), 0);
    if (n != static_cast<ssize_t>(bytes_.size())) {
        // A short read sets no errno, so one is supplied for fail() to report.
        if (n >= 0) errno = EIO;
        fail("cannot be read in full");
    }
}

void Eeprom::create() {
    // O_EXCL makes this fail if the file has appeared since validation, so an existing image is
    // never overwritten.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) fail("cannot be created");
    created_ = true;
    ssize_t n = ::pwrite(fd_, bytes_.data(), bytes_.size(), 0);
    if (n != static_cast<ssize_t>(bytes_.size())) {
        // Saved before unlink(), which may overwrite errno; a short write sets none and is
        // reported as a full disk.
        int err = n >= 0 ? ENOSPC : errno;
        ::unlink(path_.c_str());
        errno = err;
        fail("cannot be filled");
    }
}

bool Eeprom::lock() {
    if (locked_) return true;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    locked_ = true;
    // Read into a separate buffer, so that a failed or short read leaves bytes_ as it was.
    std::vector<uint8_t> now(bytes_.size());
    if (::pread(fd_, now.data(), now.size(), 0) == static_cast<ssize_t>(now.size())) bytes_ = now;
    return true;
}

void Eeprom::unlock() {
    if (!locked_) return;
    ::flock(fd_, LOCK_UN);
    locked_ = false;
}

bool Eeprom::readable(uint32_t offset, uint32_t window) const {
    // Only the start address counts: with 0x44 unreadable, a read at 0x44 hangs but one at 0x42
    // completes.
    uint32_t start = address(offset, window);
    return std::find(faults_.unreadable.begin(), faults_.unreadable.end(), start) ==
           faults_.unreadable.end();
}

uint32_t Eeprom::cell(uint32_t addr) const {
    for (const BlockFault& f : faults_.redirect)
        if (addr - f.offset < f.length) return f.to + (addr - f.offset);
    return addr;
}

std::vector<uint8_t> Eeprom::contents() const {
    std::vector<uint8_t> out(bytes_.size());
    for (uint32_t a = 0; a < size(); ++a) out[a] = bytes_[cell(a)];
    return out;
}

uint32_t Eeprom::read4(uint32_t offset, uint32_t window) const {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        // Each byte wraps by itself: in a 256-byte EEPROM a read at 0xFE takes 0xFE, 0xFF, 0x00
        // and 0x01. Flips match this address, not the redirected cell.
        uint32_t addr = address(offset + i, window);
        uint8_t b = bytes_[cell(addr)];
        for (const FlipFault& f : faults_.flip)
            if (f.offset == addr) b ^= f.mask;
        value |= uint32_t{b} << (8 * i);
    }
    return value;
}

void Eeprom::store(uint32_t cell, uint8_t value, std::vector<uint32_t>& stored) {
    bytes_[cell] = value;
    stored.push_back(cell);
}

// A write into a page with a disturb fault clears the fault's bits in the
// page below (the last page below the first).
void Eeprom::disturb(uint32_t addr, std::vector<uint32_t>& stored) {
    for (const DisturbFault& f : faults_.disturb) {
        if ((addr & ~(kPageSize - 1)) != (f.offset & ~(kPageSize - 1))) continue;
        // Adding size() before subtracting a page keeps the sum from going below zero for page 0;
        // the modulo then brings it back. With 256 bytes, page 0x20 gives 0x110, thus 0x10, and
        // page 0 gives 0xF0.
        uint32_t below = (addr & ~(kPageSize - 1)) + size() - kPageSize;
        for (uint32_t j = 0; j < kPageSize; ++j) {
            uint32_t c = (below + j) % size();
            store(c, static_cast<uint8_t>(bytes_[c] & ~f.mask), stored);
        }
    }
}

bool Eeprom::write4(uint32_t offset, uint32_t window, uint32_t value) {
    if (faults_.write_protect) return false;
    std::vector<uint32_t> stored;
    stored.reserve(4);
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t addr = address(offset + i, window);
        uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        store(cell(addr), b, stored);
        for (const BlockFault& f : faults_.write_also)
            if (addr - f.offset < f.length) store(cell(f.to + (addr - f.offset)), b, stored);
    }
    // Runs after all four bytes are stored, so a write that crosses a page boundary can damage its
    // own first bytes: at 0x1E, a fault on page 0x20 clears bits in the new 0x1E and 0x1F.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t addr = address(offset + i, window);
        if (i == 0 || addr / kPageSize != address(offset + i - 1, window) / kPageSize)
            disturb(addr, stored);  // once per page the write touches
    }
    write_through(stored);
    return true;
}

// Into the shared mapping; without one, one pwrite per run of consecutive
// cells (a wrap or a fault splits them).
void Eeprom::write_through(const std::vector<uint32_t>& cells) {
    if (shared_ != nullptr) {
        // Copies the final value from bytes_, so a cell listed twice still ends up right.
        for (uint32_t c : cells) shared_[c] = bytes_[c];
        return;
    }
    size_t i = 0;
    while (i < cells.size()) {
        size_t j = i + 1;
        while (j < cells.size() && cells[j] == cells[j - 1] + 1) ++j;
        size_t len = j - i;
        if (::pwrite(fd_, &bytes_[cells[i]], len, cells[i]) != static_cast<ssize_t>(len)) {
            platform::end_console_line();
            std::fprintf(stderr, "talvovpd: simulated machine: cannot write the EEPROM image %s\n",
                         path_.c_str());
        }
        i = j;
    }
}

}  // namespace sim
