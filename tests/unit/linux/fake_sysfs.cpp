/*
 * Builds a temporary directory laid out like the PCI part of sysfs and starts a host on it. Adding
 * a function turns its description into configuration, resource table and BAR files, filled with a
 * computable pattern so tests can predict each register byte. Reading a file back goes to disk, so
 * it shows what the host wrote. The host's diagnostics collect in the caller's vector, which can
 * then be searched for expected texts.
 */
#include "tests/unit/linux/fake_sysfs.h"

#include <cstdio>
#include <fstream>

#include "platform/linux/linux_host.h"

namespace linuxtest {
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> patterned(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = pattern(i);
    return bytes;
}

// Little-endian. A value that does not fit whole is dropped, which lets a config_size of 0 yield
// an empty file.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    if (at + 4 > bytes.size()) return;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> config_bytes(const FakeFunction& f) {
    auto bytes = patterned(static_cast<uint64_t>(f.config_size));
    put32(bytes, 0, static_cast<uint32_t>(f.device_id) << 16 | f.vendor_id);
    // Without this, unused BAR registers would hold pattern bytes and look assigned.
    for (int bar = 0; bar < 6; ++bar) put32(bytes, 0x10 + 4 * bar, 0);
    for (const auto& b : f.bars) {
        size_t at = 0x10 + 4 * static_cast<size_t>(b.index);
        if (b.io) {
            put32(bytes, at, static_cast<uint32_t>(b.start) | 1);
            continue;
        }
        // A memory BAR takes two registers: 0x4FE000000 at index 0 puts fe000004 at 0x10 and 4 at
        // 0x14. An entry listed later with the next index would overwrite the upper half.
        put32(bytes, at, static_cast<uint32_t>(b.start) | 4);  // 64-bit memory BAR
        put32(bytes, at + 4, static_cast<uint32_t>(b.start >> 32));
    }
    return bytes;
}

// One line per resource index, all zeros where no BAR has that index. The end is inclusive: 0x8000
// bytes at fe000000 end at fe007fff.
std::string resource_table(const FakeFunction& f) {
    std::string text;
    for (int line = 0; line < 13; ++line) {
        uint64_t start = 0, end = 0, flags = 0;
        for (const auto& b : f.bars)
            if (b.index == line)
                start = b.start, end = b.start + b.size - 1, flags = b.io ? 0x40101 : 0x140204;
        char buf[80];
        std::snprintf(buf, sizeof buf, "0x%016llx 0x%016llx 0x%016llx\n",
                      static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                      static_cast<unsigned long long>(flags));
        text += buf;
    }
    return text;
}

}  // namespace

std::string FakeFunction::name() const {
    char buf[32];
    // %04x is a minimum width, so domain 0x10000 prints all five digits.
    std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%d", domain, bus, device, function);
    return buf;
}

uint8_t pattern(uint64_t offset) {
    // 251 is prime, so offsets a page or another power of two apart hold different bytes: offset 0
    // gives 0, offset 0x1000 gives 80.
    return static_cast<uint8_t>(offset % 251);
}

FakeSysfs::FakeSysfs() {
    fs::create_directories(dir_.path() / "bus/pci/devices");
}

fs::path FakeSysfs::dir(const FakeFunction& f) const {
    return dir_.path() / "bus/pci/devices" / f.name();
}

fs::path FakeSysfs::add(const FakeFunction& f) {
    auto d = dir(f);
    fs::create_directories(d);
    testsupport::write_file(d / "config", config_bytes(f));
    std::ofstream(d / "resource") << resource_table(f);
    for (const auto& b : f.bars)
        testsupport::write_file(d / ("resource" + std::to_string(b.index)), patterned(b.size));
    // The target is relative to the function's directory and need not exist for the link to be
    // created. Adding the same bound function twice throws, because the link is already there.
    if (!f.driver.empty())
        fs::create_directory_symlink("../../../../bus/pci/drivers/" + f.driver, d / "driver");
    return d;
}

std::vector<uint8_t> FakeSysfs::config(const FakeFunction& f) const {
    return testsupport::read_file(dir(f) / "config");
}

std::vector<uint8_t> FakeSysfs::resource(const FakeFunction& f, int bar) const {
    return testsupport::read_file(dir(f) / ("resource" + std::to_string(bar)));
}

std::unique_ptr<platform::Platform> make_host(const FakeSysfs& sysfs,
                                              std::vector<std::string>& lines, unsigned euid) {
    linux_host::Options options;
    options.sysfs_root = sysfs.root();
    options.effective_uid = euid;
    // The host keeps a reference to lines, so the vector must outlive it.
    options.diagnostics = [&lines](const std::string& line) { lines.push_back(line); };
    return linux_host::make(options);
}

// One line must contain all the texts, in any order; matches spread over several lines do not
// count.
bool said(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
    for (const auto& line : lines) {
        bool all = true;
        for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
        if (all) return true;
    }
    return false;
}

}  // namespace linuxtest
