/*
 * Turns plain spec structs into the TOML text of a simulated machine and handles the files around
 * it. One string stream passes through the table writers: the host first, then each adapter in
 * vector order, directly followed by its own faults table. An adapter's place in the vector
 * matters, because bases and an image name left unset are derived from it. The file helpers read
 * and write whole files, and the temporary folder gives a test a place for them that goes away
 * with the object.
 */
#include "tests/support/machine_builder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

// The uint32_t parameter widens the 8-bit fields, which would come out as characters if streamed
// directly: a chip_id of 0xB3 becomes the text 0xB3. The longest result, 0xFFFFFFFF, takes 11
// bytes with its terminator.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

void host_table(std::ostringstream& out, const HostSpec& h) {
    out << "[host]\n"
        << "pci_bios = " << (h.pci_bios ? "true" : "false") << "\n"
        << "int2f_1600_al = " << hex(h.int2f_1600_al) << "\n"
        << "int2f_4680_al = " << hex(h.int2f_4680_al) << "\n"
        << "dos_true_version = " << hex(h.dos_true_version) << "\n"
        << "access_ns = " << h.access_ns << "\n";
    // Written only when set, so the text of every other machine stays as it was.
    if (h.sleep_overshoot_us != HostSpec{}.sleep_overshoot_us)
        out << "sleep_overshoot_us = " << h.sleep_overshoot_us << "\n";
    if (h.sleep_jitter_us != 0) out << "sleep_jitter_us = " << h.sleep_jitter_us << "\n";
    // The two outlier keys go out together or not at all: a sleep_outlier_us set while
    // sleep_outlier_every is 0 does not reach the text.
    if (h.sleep_outlier_every != 0)
        out << "sleep_outlier_every = " << h.sleep_outlier_every << "\n"
            << "sleep_outlier_us = " << h.sleep_outlier_us << "\n";
    // Compared with a default HostSpec rather than with 0, so a seed of 0 is written because it
    // differs from the default of 1.
    if (h.sleep_seed != HostSpec{}.sleep_seed) out << "sleep_seed = " << h.sleep_seed << "\n";
    if (h.real_sleeps) out << "real_sleeps = true\n";
    if (h.realtime) out << "realtime = true\n";
    // The signal name depends on the count; setting only the name leaves the text unchanged.
    if (h.signal_after_writes != 0) {
        out << "signal_after_writes = " << h.signal_after_writes << "\n";
        out << "signal = \"" << h.signal << "\"\n";
    }
    out << "\n";
}

// Writes an array of inline tables on one line. The separator precedes every entry but the first,
// and an empty vector still gives a valid "key = []".
void block_list(std::ostringstream& out, const char* key, const std::vector<Block>& blocks) {
    out << key << " = [";
    for (size_t i = 0; i < blocks.size(); ++i)
        out << (i ? ", " : "") << "{ offset = " << hex(blocks[i].offset)
            << ", length = " << hex(blocks[i].length) << ", to = " << hex(blocks[i].to) << " }";
    out << "]\n";
}

// In TOML, [adapter.faults] belongs to the latest [[adapter]] entry, so this must run after the
// adapter's own keys and before the next adapter starts.
void fault_table(std::ostringstream& out, const AdapterSpec& a) {
    out << "[adapter.faults]\n"
        << "no_eeprom = " << (a.no_eeprom ? "true" : "false") << "\n"
        << "write_protect = " << (a.write_protect ? "true" : "false") << "\n"
        << "stuck_after = " << a.stuck_after << "\n"
        << "reset_stuck = " << (a.reset_stuck ? "true" : "false") << "\n"
        << "reset_stuck_after_reload = " << (a.reset_stuck_after_reload ? "true" : "false") << "\n"
        << "cfg_fails = " << (a.cfg_fails ? "true" : "false") << "\n"
        << "unreadable = [";
    for (size_t i = 0; i < a.unreadable.size(); ++i) out << (i ? ", " : "") << hex(a.unreadable[i]);
    out << "]\nflip = [";
    for (size_t i = 0; i < a.flip.size(); ++i)
        out << (i ? ", " : "") << "{ offset = " << hex(a.flip[i].offset)
            << ", mask = " << hex(a.flip[i].mask) << " }";
    out << "]\ndisturb = [";
    for (size_t i = 0; i < a.disturb.size(); ++i)
        out << (i ? ", " : "") << "{ offset = " << hex(a.disturb[i].offset)
            << ", mask = " << hex(a.disturb[i].mask) << " }";
    out << "]\n";
    // Still below the [adapter.faults] header, so both lists become keys of that table; a new
    // header written before them would move them elsewhere.
    block_list(out, "write_also", a.write_also);
    block_list(out, "redirect", a.redirect);
    out << "\n";
}

void adapter_table(std::ostringstream& out, const AdapterSpec& a, size_t n) {
    out << "[[adapter]]\n"
        << "bus = " << a.bus << "\ndevice = " << a.device << "\nfunction = " << a.function << "\n"
        << "vendor_id = " << hex(a.vendor_id) << "\ndevice_id = " << hex(a.device_id) << "\n"
        << "subsystem_vendor_id = " << hex(a.subsystem_vendor_id) << "\n"
        << "subsystem_id = " << hex(a.subsystem_id) << "\n"
        << "chip_id = " << hex(a.chip_id) << "\nports = " << a.ports << "\nbars = [";
    for (size_t i = 0; i < a.bars.size(); ++i) out << (i ? ", " : "") << '"' << a.bars[i] << '"';
    // A base of 0 means "derive it", so 0 itself cannot be requested. For the third adapter, n =
    // 2, the results are 0xFE008000 for memory and 0x1200 for I/O.
    uint32_t mem = a.mem_base ? a.mem_base : 0xFE000000u + 0x4000u * static_cast<uint32_t>(n);
    uint32_t io = a.io_base ? a.io_base : 0x1000u + 0x100u * static_cast<uint32_t>(n);
    std::string image =
        a.eeprom_image.empty() ? "board" + std::to_string(n + 1) + ".eeprom" : a.eeprom_image;
    out << "]\nmem_base = " << hex(mem) << "\nio_base = " << hex(io) << "\n"
        << "pcie = " << (a.pcie ? "true" : "false") << "\n"
        << "eeprom_size = " << a.eeprom_size << "\n"
        << "eeprom_image = \"" << image << "\"\n"
        << "read_us = " << a.read_us << "\nwrite_us = " << a.write_us << "\n\n";
    // Must stay last: a key written after the faults header would be read as a fault instead of an
    // adapter setting.
    fault_table(out, a);
}

}  // namespace

// With no adapters the text is the [host] table alone.
std::string machine_toml(const HostSpec& host, const std::vector<AdapterSpec>& adapters) {
    std::ostringstream out;
    host_table(out, host);
    for (size_t n = 0; n < adapters.size(); ++n) adapter_table(out, adapters[n], n);
    return out.str();
}

std::filesystem::path write_machine(const std::filesystem::path& dir, const HostSpec& host,
                                    const std::vector<AdapterSpec>& adapters,
                                    const std::string& name) {
    auto path = dir / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the caller gets its path. The folder must exist already, and a file of the
    // same name is replaced.
    std::ofstream(path) << machine_toml(host, adapters);
    return path;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvovpd-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable buffer, and creates the
    // folder with mode 0700. A test that runs a program as another user has to widen those rights
    // first.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the whole test program if it left a destructor.
    std::filesystem::remove_all(path_, ec);
}

// Stream buffer iterators copy every byte, including blanks and zeros. A file that cannot be
// opened gives an empty vector, just like an empty file.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces earlier content completely; an empty vector leaves a file of length zero.
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testsupport
