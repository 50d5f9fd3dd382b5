/*
 * Builds a temporary tree laid out like the PCI part of Linux sysfs and makes host backends rooted
 * in it. One FakeFunction supplies all the files of its directory, so the configuration bytes, the
 * resource table and the BAR files start from the same values. The reading methods go back to the
 * disk and therefore show what a backend wrote there. They find the directory by the function's
 * address, which must stay the same after add(). The tree has to outlive the backends that use it.
 */
#include "tests/support/fake_sysfs.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/linux/linux_host.h"

namespace linuxtest {
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> patterned(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = pattern(i);
    return bytes;
}

// Stores the value little-endian, as PCI configuration space does. A value that would not fit
// whole is dropped, so a short configuration file stays its size.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    if (at + 4 > bytes.size()) return;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> config_bytes(const FakeFunction& f) {
    auto bytes = patterned(static_cast<uint64_t>(f.config_size));
    put32(bytes, 0, static_cast<uint32_t>(f.device_id) << 16 | f.vendor_id);
    // Clears the registers first, because the pattern left in an unused one would read as an
    // assigned BAR.
    for (int bar = 0; bar < 6; ++bar) put32(bytes, 0x10 + 4 * bar, 0);
    for (const auto& b : f.bars) {
        size_t at = 0x10 + 4 * static_cast<size_t>(b.index);
        uint64_t value = b.register_value.value_or(b.start);
        if (b.io) {
            // Bit 0 marks an I/O BAR: 0xE000 is stored as 0xE001. The next register is left alone.
            put32(bytes, at, static_cast<uint32_t>(value) | 1);
            continue;
        }
        put32(bytes, at, static_cast<uint32_t>(value) | 4);  // 64-bit memory BAR
        // The upper half takes the next register, so a memory BAR needs an index of at most 4 and
        // no other BAR may use the index after it.
        put32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
    }
    return bytes;
}

std::string resource_table(const FakeFunction& f) {
    std::string text;
    for (int line = 0; line < 13; ++line) {
        uint64_t start = 0, end = 0, flags = 0;
        for (const auto& b : f.bars)
            if (b.index == line) {
                start = b.unassigned ? 0 : b.start;
                // The end is inclusive: 0xFE000000 with size 0x4000 ends at 0xFE003FFF. An
                // unassigned BAR runs from 0 to size - 1, which still tells its size. The size
                // must not be 0.
                end = start + b.size - 1;
                flags = (b.io ? 0x40101 : 0x140204) | b.flags | (b.unassigned ? 0x20000000 : 0);
            }
        char buf[80];
        std::snprintf(buf, sizeof buf, "0x%016llx 0x%016llx 0x%016llx\n",
                      static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                      static_cast<unsigned long long>(flags));
        text += buf;
    }
    return text;
}

}  // namespace

// The directory name in sysfs form; the default function gives 0000:01:00.0.
std::string FakeFunction::name() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%d", domain, bus, device, function);
    return buf;
}

uint8_t pattern(uint64_t offset) {
    // 251 does not divide a power of two, so offsets 256 apart differ too: 0 gives 0 and 256 gives
    // 5.
    return static_cast<uint8_t>(offset % 251);
}

FakeSysfs::FakeSysfs() {
    // Made here so that a tree without functions still has a device folder to scan.
    fs::create_directories(dir_.path() / "bus/pci/devices");
}

fs::path FakeSysfs::dir(const FakeFunction& f) const {
    return dir_.path() / "bus/pci/devices" / f.name();
}

fs::path FakeSysfs::add(const FakeFunction& f) {
    auto d = dir(f);
    fs::create_directories(d);
    testsupport::write_file(d / "config", config_bytes(f));
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // add() goes on.
    std::ofstream(d / "resource") << resource_table(f);
    for (const auto& b : f.bars)
        testsupport::write_file(d / ("resource" + std::to_string(b.index)), patterned(b.size));
    char id[16];
    std::snprintf(id, sizeof id, "0x%04x\n", f.vendor_id);
    std::ofstream(d / "vendor") << id;
    std::snprintf(id, sizeof id, "0x%04x\n", f.device_id);
    std::ofstream(d / "device") << id;
    std::ofstream(d / "driver_override") << "(null)\n";
    if (!f.power.empty()) std::ofstream(d / "power_state") << f.power << "\n";
    // Four steps up from the function's directory lead to the root of the tree. The target is not
    // created here; the link carries the driver's name. Adding the same function twice with a
    // driver throws, as the link exists.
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

std::string FakeSysfs::text(const FakeFunction& f, const std::string& file) const {
    std::ifstream in(dir(f) / file);
    std::ostringstream out;
    if (in) out << in.rdbuf();
    return out.str();
}

std::map<std::string, std::vector<uint8_t>> FakeSysfs::snapshot() const {
    std::map<std::string, std::vector<uint8_t>> files;
    // The walk does not enter linked directories, and links to files are skipped, so each file
    // appears once, under its path relative to the root.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        if (entry.is_regular_file() && !entry.is_symlink())
            files[fs::relative(entry.path(), dir_.path()).string()] =
                testsupport::read_file(entry.path());
    // The kernel shows a cleared override ("\n" written) as "(null)".
    const std::vector<uint8_t> cleared{'\n'};
    const std::string shown = "(null)\n";
    for (auto& [name, bytes] : files)
        if (fs::path(name).filename() == "driver_override" && bytes == cleared)
            bytes.assign(shown.begin(), shown.end());
    return files;
}

std::unique_ptr<platform::Platform> make_host(const FakeSysfs& sysfs,
                                              std::vector<std::string>& lines,
                                              const HostSetup& setup) {
    linux_host::Options options;
    options.sysfs_root = sysfs.root();
    options.effective_uid = setup.euid;
    options.capabilities = setup.capabilities;
    // Holds a reference to the caller's vector, which must outlive the backend.
    options.diagnostics = [&lines](const std::string& line) { lines.push_back(line); };
    return linux_host::make(options);
}

std::unique_ptr<platform::Platform> make_host(const FakeSysfs& sysfs,
                                              std::vector<std::string>& lines, unsigned euid) {
    return make_host(sysfs, lines, HostSetup{.euid = euid});
}

uint16_t word_of(const FakeFunction& f) {
    // Bus 2, device 3, function 1 gives 0x0219. The domain is not part of the word, so functions
    // that differ only in it share one.
    return static_cast<uint16_t>(f.bus << 8 | f.device << 3 | f.function);
}

bool said(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
    for (const auto& line : lines) {
        // The texts must all stand in the same line, in any order. With no texts any line will do,
        // but an empty list of lines still gives false.
        bool all = true;
        for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
        if (all) return true;
    }
    return false;
}

}  // namespace linuxtest
