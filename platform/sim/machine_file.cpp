// MachineFile::load: reads the TOML text, checks every table against its
// keys and ranges (TableReader), then runs the checks that span adapters and
// those of the EEPROM image files, before anything is written.
#include "platform/sim/machine_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <utility>

#include <toml++/toml.h>

namespace sim {

// Cleans the finished text as a whole, so a line break in the file name is caught as well as one
// in a key. The predicate takes unsigned char so that bytes from 0x80 up, as in UTF-8 text,
// compare as large values and pass unchanged; as negative signed values they would count as below
// 0x20 and turn into '?'.
MachineFileError file_error(const std::string& file, int line, const std::string& problem) {
    std::string text = file + ":" + std::to_string(line) + ": " + problem;
    // Keys, strings and file names may hold line breaks and other control
    // characters; shown as '?', the message stays one line.
    std::replace_if(
        text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
    return MachineFileError(text);
}

namespace {

// --- Typed access to the keys of one table ---------------------------------

// A number for a message: "0x..." when hex, else decimal.
std::string number_text(int64_t value, bool hex) {
    // A negative value is shown in decimal even when hex is asked for: the cast below would print
    // -1 as 0xffffffffffffffff.
    if (!hex || value < 0) return std::to_string(value);
    // "0x", at most 16 digits and the closing null take 19 bytes.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

// The line where a node begins.
int line_of(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

std::string quoted(std::string_view key) {
    std::string text;
    text.reserve(key.size() + 2);
    text += '\'';
    text.append(key);
    text += '\'';
    return text;
}

// toml++ keeps the notation of a number as flags on its value. The mask picks out the hexadecimal
// flag, so integer_value can report a value and its limits in the notation the user wrote.
bool written_in_hex(const toml::value<int64_t>& v) {
    return (v.flags() & toml::value_flags::format_as_hexadecimal) ==
           toml::value_flags::format_as_hexadecimal;
}

// TableReader: typed, range-checked access to the keys of one TOML table of a
// machine file. Construction rejects keys that are not in the allowed list;
// every accessor reports a wrong type, a value out of range or a missing key
// as a MachineFileError naming the line of the offending node.
class TableReader {
public:
    TableReader(const std::string& file, const toml::table& table,
                std::initializer_list<std::string_view> allowed);

    int line() const { return line_of(table_); }
    const std::string& file() const { return file_; }
    const toml::node* node(std::string_view key) const { return table_.get(key); }
    // The line of the key's value, or of the table when the key is absent.
    int line(std::string_view key) const;

    // An integer in lo..hi; required, or `def` when absent.
    int64_t integer(std::string_view key, int64_t lo, int64_t hi) const;
    int64_t integer(std::string_view key, int64_t lo, int64_t hi, int64_t def) const;
    bool boolean(std::string_view key, bool def) const;
    std::string string(std::string_view key) const;
    // The array at the key, or null when the key is absent.
    const toml::array* array(std::string_view key) const;
    // The sub-table at the key, or null when the key is absent.
    const toml::table* table(std::string_view key) const;

    // An integer node (a value or an array element) of the key, in lo..hi.
    int64_t integer_value(std::string_view key, const toml::node& n, int64_t lo, int64_t hi) const;

    // [[noreturn]] lets the accessors use a pointer right after its null test, and lets functions
    // such as read_signal end in fail without a return value.
    [[noreturn]] void fail(int line, const std::string& problem) const;

private:
    // References, not copies: the file name and the table must outlive the reader.
    // MachineFile::load keeps its path and the parsed root until the last reader is done.
    const std::string& file_;
    const toml::table& table_;
};

// Runs before any accessor, so a misspelt optional key is an error instead of silently leaving its
// default in force. With several unknown keys the first in the table's iteration order is
// reported, which toml++ sorts by key, so it need not be the topmost in the file.
TableReader::TableReader(const std::string& file, const toml::table& table,
                         std::initializer_list<std::string_view> allowed)
    : file_(file), table_(table) {
    for (auto&& [key, value] : table_) {
        if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end())
            fail(line_of(value), "unknown key " + quoted(key.str()));
    }
}

int TableReader::line(std::string_view key) const {
    const toml::node* n = node(key);
    return n ? line_of(*n) : line();
}

void TableReader::fail(int line, const std::string& problem) const {
    throw file_error(file_, line, problem);
}

// as_integer gives null for any other node type, so 1.0 is refused, not rounded. Both limits are
// inclusive and follow the notation of the value: 0x100 for a key limited to 0..0xFF gives "0x100
// is out of range 0x0..0xff", while 256 gives "256 is out of range 0..255".
int64_t TableReader::integer_value(std::string_view key, const toml::node& n, int64_t lo,
                                   int64_t hi) const {
    const auto* v = n.as_integer();
    if (!v) fail(line_of(n), std::string(key) + ": expected an integer");
    int64_t value = v->get();
    bool hex = written_in_hex(*v);
    if (value < lo || value > hi)
        fail(line_of(n), std::string(key) + ": " + number_text(value, hex) + " is out of range " +
                             number_text(lo, hex) + ".." + number_text(hi, hex));
    return value;
}

int64_t TableReader::integer(std::string_view key, int64_t lo, int64_t hi) const {
    const toml::node* n = node(key);
    if (!n) fail(line(), "missing key " + quoted(key));
    return integer_value(key, *n, lo, hi);
}

// The default is returned as it stands, without a test against lo..hi; only a value present in the
// file is checked.
int64_t TableReader::integer(std::string_view key, int64_t lo, int64_t hi, int64_t def) const {
    const toml::node* n = node(key);
    return n ? integer_value(key, *n, lo, hi) : def;
}

// Nothing is converted: 0, 1 and "true" in quotes are errors, as only a TOML boolean passes
// as_boolean.
bool TableReader::boolean(std::string_view key, bool def) const {
    const toml::node* n = node(key);
    if (!n) return def;
    const auto* v = n->as_boolean();
    if (!v) fail(line_of(*n), std::string(key) + ": expected true or false");
    return v->get();
}

// Has no form with a default. A caller with an optional string tests node() first, as read_signal
// does.
std::string TableReader::string(std::string_view key) const {
    const toml::node* n = node(key);
    if (!n) fail(line(), "missing key " + quoted(key));
    const auto* v = n->as_string();
    if (!v) fail(line_of(*n), std::string(key) + ": expected a string");
    return v->get();
}

const toml::array* TableReader::array(std::string_view key) const {
    const toml::node* n = node(key);
    if (!n) return nullptr;
    const toml::array* a = n->as_array();
    if (!a) fail(line_of(*n), std::string(key) + ": expected an array");
    return a;
}

const toml::table* TableReader::table(std::string_view key) const {
    const toml::node* n = node(key);
    if (!n) return nullptr;
    const toml::table* t = n->as_table();
    if (!t) fail(line_of(*n), std::string(key) + ": expected a table");
    return t;
}

// --- The tables -----------------------------------------------------------

constexpr size_t kReadChunk = 4096;
// The limits are int64_t, like TOML's integers, so the range test sees the full value. 0x100000000
// is refused against kMaxU32 before a cast to uint32_t could turn it into 0.
constexpr int64_t kMaxU16 = 0xFFFF;
constexpr int64_t kMaxU32 = 0xFFFFFFFF;
constexpr int64_t kMaxTransferUs = 10'000'000;
constexpr int64_t kMaxOvershootUs = 1'000'000;
constexpr int64_t kMaxOutlierEvery = 1'000'000;

// The whole file. A folder, a file that cannot be opened and a read that
// fails are all "cannot read the file", on line 0.
std::string read_text(const std::string& path) {
    // Takes the error number as an argument, so errno is read before building the message can
    // change it.
    auto fail = [&](int error) {
        throw file_error(path, 0, std::string("cannot read the file: ") + std::strerror(error));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    std::string text;
    char buf[kReadChunk];
    struct stat st {};
    // Opening a folder read-only succeeds, so it has to be recognised here; it is then reported
    // with the text of EISDIR and the read loop is never entered.
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    // Ends at end of file (n == 0) or on the first real error. A read interrupted by a signal
    // (EINTR) leaves error at 0 and is tried again.
    while (error == 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            error = errno;
    }
    ::close(fd);
    // The error is thrown only after the close, so the descriptor is not leaked, and it was saved
    // in a variable because close may overwrite errno.
    if (error != 0) fail(error);
    return text;
}

// Turns the toml++ exception into a MachineFileError with the line the parser stopped at, so
// callers of load meet one error type for syntax and content alike.
toml::table parse(const std::string& path) {
    std::string text = read_text(path);
    try {
        return toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        throw file_error(path, static_cast<int>(e.source().begin.line),
                         std::string(e.description()));
    }
}

// The signals a run can be asked to stop with, by the names the key takes.
constexpr std::pair<const char*, int> kSignals[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
constexpr int64_t kMaxSignalAfterWrites = 0x7FFFFFFF;

// The key is optional and gives SIGINT when absent. A name must match the table exactly, so
// "sigint" or "INT" is an error.
int read_signal(const TableReader& r) {
    if (r.node("signal") == nullptr) return SIGINT;
    const std::string name = r.string("signal");
    for (const auto& [text, number] : kSignals)
        if (name == text) return number;
    r.fail(r.line("signal"),
           "signal: '" + name + "' is not one of SIGINT, SIGTERM, SIGHUP, SIGQUIT");
}

// The lateness of the host's sleeps beyond its median: the spread, and the
// outliers (one in every `sleep_outlier_every` sleeps: 1 would make every
// sleep one, and the median no longer the overshoot). Real sleeps take their
// lateness from the host, so none of the model's keys go with them.
void read_sleep_model(const TableReader& r, HostDesc& h) {
    h.sleep_jitter_us =
        static_cast<uint32_t>(r.integer("sleep_jitter_us", 0, kMaxOvershootUs, h.sleep_jitter_us));
    h.sleep_outlier_every = static_cast<uint32_t>(
        r.integer("sleep_outlier_every", 0, kMaxOutlierEvery, h.sleep_outlier_every));
    // 1 needs a test of its own because it lies inside the range given to integer(), which starts
    // at 0 to allow "none".
    if (h.sleep_outlier_every == 1)
        r.fail(r.line("sleep_outlier_every"),
               "sleep_outlier_every: 1 would make every sleep an outlier (0 for none, or 2.." +
                   std::to_string(kMaxOutlierEvery) + ")");
    h.sleep_outlier_us = static_cast<uint32_t>(
        r.integer("sleep_outlier_us", 0, 10 * kMaxOvershootUs, h.sleep_outlier_us));
    h.sleep_seed = static_cast<uint64_t>(r.integer("sleep_seed", 0, kMaxU32, 1));
    h.real_sleeps = r.boolean("real_sleeps", h.real_sleeps);
    // The keys are tested by presence, not by value: with real_sleeps = true even sleep_jitter_us
    // = 0 is refused. The list includes sleep_overshoot_us, which read_host reads itself before
    // calling here.
    if (!h.real_sleeps) return;
    for (const char* key : {"sleep_overshoot_us", "sleep_jitter_us", "sleep_outlier_every",
                            "sleep_outlier_us", "sleep_seed"})
        if (r.node(key) != nullptr)
            r.fail(r.line(key), std::string(key) + ": not used with real_sleeps = true");
}

HostDesc read_host(const std::string& file, const toml::table* table) {
    // The initial values of HostDesc double as the defaults: most calls below pass the field
    // itself as the default, so an absent key, or a file without a [host] table, leaves them as
    // they are.
    HostDesc h;
    if (!table) return h;
    TableReader r(
        file, *table,
        {"pci_bios", "int2f_1600_al", "int2f_4680_al", "dos_true_version", "access_ns",
         "sleep_overshoot_us", "sleep_jitter_us", "sleep_outlier_every", "sleep_outlier_us",
         "sleep_seed", "real_sleeps", "realtime", "signal_after_writes", "signal"});
    h.pci_bios = r.boolean("pci_bios", h.pci_bios);
    h.int2f_1600_al = static_cast<uint8_t>(r.integer("int2f_1600_al", 0, 0xFF, h.int2f_1600_al));
    h.int2f_4680_al = static_cast<uint8_t>(r.integer("int2f_4680_al", 0, 0xFF, h.int2f_4680_al));
    h.dos_true_version =
        static_cast<uint16_t>(r.integer("dos_true_version", 0, kMaxU16, h.dos_true_version));
    // Zero would stop the clock, and with it every time-out.
    h.access_ns = static_cast<uint32_t>(r.integer("access_ns", 1, 1'000'000, h.access_ns));
    h.sleep_overshoot_us = static_cast<uint32_t>(
        r.integer("sleep_overshoot_us", 0, kMaxOvershootUs, h.sleep_overshoot_us));
    read_sleep_model(r, h);
    h.realtime = r.boolean("realtime", h.realtime);
    h.signal_after_writes = static_cast<uint32_t>(
        r.integer("signal_after_writes", 0, kMaxSignalAfterWrites, h.signal_after_writes));
    h.signal = read_signal(r);
    return h;
}

// Errors carry the line of the array element, not of the key, which points to the right entry when
// the list is spread over several lines.
BarKind bar_kind(const TableReader& r, const toml::node& n) {
    const auto* s = n.as_string();
    if (!s) r.fail(line_of(n), "bars: expected strings");
    const std::string& v = s->get();
    if (v == "mem32") return BarKind::Mem32;
    if (v == "mem64") return BarKind::Mem64;
    if (v == "io") return BarKind::Io;
    if (v == "none") return BarKind::None;
    r.fail(line_of(n), "bars: '" + v + "' is not one of mem32, mem64, io, none");
}

// Without the key the adapter keeps the bars AdapterDesc starts with; an empty array replaces them
// with none at all.
void read_bars(const TableReader& r, AdapterDesc& a) {
    const toml::array* bars = r.array("bars");
    if (!bars) return;
    a.bars.clear();
    int slots = 0;
    for (const toml::node& n : *bars) {
        a.bars.push_back(bar_kind(r, n));
        // Slots are counted, not entries, and "none" takes one too. ["mem64", "io", "none",
        // "mem64"] needs 2 + 1 + 1 + 2 = 6 and just fits; one more entry of any kind is refused.
        // PciFunction::build_bars relies on this limit to stay inside the base address registers,
        // 0x10 to 0x27.
        slots += a.bars.back() == BarKind::Mem64 ? 2 : 1;
    }
    if (slots > 6)
        r.fail(r.line("bars"), "bars: " + std::to_string(slots) +
                                   " register slots listed, at most 6 exist (mem64 takes two)");
}

// A base address that decodes: aligned to its window, non-zero, inside its space.
uint32_t read_base(const TableReader& r, std::string_view key, bool used, int64_t align,
                   int64_t max) {
    // Without a bar of the kind, the key is optional and any 32-bit value passes, with no test of
    // alignment.
    if (!used) return static_cast<uint32_t>(r.integer(key, 0, kMaxU32, 0));
    int64_t v = r.integer(key, 0, max);
    // Zero passes the modulo test, so it is tested apart. For io_base with align 0x100, 0xE080
    // leaves a remainder of 0x80 and is refused, while 0xE000 passes.
    if (v == 0 || v % align != 0)
        r.fail(r.line(key), std::string(key) + ": " + number_text(v, true) +
                                " is not a non-zero multiple of " + number_text(align, true));
    return static_cast<uint32_t>(v);
}

// Returns at least 128, so the fault readers can use size - 1 as the last valid offset without
// wrapping below zero.
uint32_t read_eeprom_size(const TableReader& r) {
    int64_t v = r.integer("eeprom_size", 0, kMaxU32);
    for (int64_t ok : {128, 256, 512, 1024, 2048})
        if (v == ok) return static_cast<uint32_t>(v);
    r.fail(r.line("eeprom_size"),
           "eeprom_size: " + std::to_string(v) + " is not one of 128, 256, 512, 1024, 2048");
}

// For a 256-byte EEPROM the valid offsets are 0..255. Entries are appended in file order and
// repeated offsets are kept.
void read_offsets(const TableReader& r, const toml::array* list, uint32_t size,
                  std::vector<uint32_t>& out) {
    if (!list) return;
    for (const toml::node& n : *list)
        out.push_back(static_cast<uint32_t>(r.integer_value("unreadable", n, 0, size - 1)));
}

// The array of tables at `key` (flip, write_also, redirect, disturb), each
// table checked for its own keys.
template <typename Read>
void read_tables(const TableReader& r, std::string_view key, std::string_view form,
                 std::initializer_list<std::string_view> keys, Read read) {
    const toml::array* list = r.array(key);
    if (!list) return;
    for (const toml::node& n : *list) {
        const toml::table* t = n.as_table();
        if (!t) r.fail(line_of(n), std::string(key) + ": expected tables " + std::string(form));
        // The reader is built anew for each entry, so its unknown keys are refused before the
        // callback sees it. It is a temporary that lives until the callback returns, so the
        // callback must not keep it.
        read(TableReader(r.file(), *t, keys), line_of(n));
    }
}

// Two blocks of the EEPROM, both inside it and apart.
void read_blocks(const TableReader& r, std::string_view key, uint32_t size,
                 std::vector<BlockFault>& out) {
    read_tables(r, key, "{ offset = ..., length = ..., to = ... }", {"offset", "length", "to"},
                [&](const TableReader& b, int line) {
                    BlockFault f;
                    f.offset = static_cast<uint32_t>(b.integer("offset", 0, size - 1));
                    f.length = static_cast<uint32_t>(b.integer("length", 1, size));
                    f.to = static_cast<uint32_t>(b.integer("to", 0, size - 1));
                    const std::string k(key);
                    // Each value alone may be in range while the block is not: with size 256,
                    // offset 240 and length 32 end at 272 and are refused. The sums cannot
                    // overflow, since offset, length and to are each at most size, which is 2048
                    // at the largest.
                    if (f.offset + f.length > size || f.to + f.length > size)
                        b.fail(line, k + ": a block of " + std::to_string(f.length) +
                                         " bytes reaches past the EEPROM's " +
                                         std::to_string(size));
                    // Half-open ranges: offset 0 with length 16 overlaps to = 8, but to = 16
                    // starts just where the first block ends and is allowed. Two blocks that are
                    // apart also limit the length to half the EEPROM.
                    if (f.offset < f.to + f.length && f.to < f.offset + f.length)
                        b.fail(line, k + ": the blocks at offset and at to overlap");
                    out.push_back(f);
                });
}

// Offset and mask: flip and disturb.
template <typename Fault>
void read_masks(const TableReader& r, std::string_view key, uint32_t size,
                std::vector<Fault>& out) {
    // Fault can be any type with offset and mask fields; the output vector selects it. A mask of 0
    // is accepted.
    read_tables(r, key, "{ offset = ..., mask = ... }", {"offset", "mask"},
                [&](const TableReader& t, int) {
                    Fault f;
                    f.offset = static_cast<uint32_t>(t.integer("offset", 0, size - 1));
                    f.mask = static_cast<uint8_t>(t.integer("mask", 0, 0xFF));
                    out.push_back(f);
                });
}

// eeprom_size must already be checked, as it bounds the offsets below. Without a faults table the
// adapter gets a default Faults.
Faults read_faults(const std::string& file, const toml::table* table, uint32_t eeprom_size) {
    Faults f;
    if (!table) return f;
    TableReader r(
        file, *table,
        {"no_eeprom", "unreadable", "write_protect", "flip", "write_also", "redirect", "disturb",
         "stuck_after", "reset_stuck", "reset_stuck_after_reload", "cfg_fails"});
    f.no_eeprom = r.boolean("no_eeprom", false);
    read_offsets(r, r.array("unreadable"), eeprom_size, f.unreadable);
    f.write_protect = r.boolean("write_protect", false);
    read_masks(r, "flip", eeprom_size, f.flip);
    read_blocks(r, "write_also", eeprom_size, f.write_also);
    read_blocks(r, "redirect", eeprom_size, f.redirect);
    read_masks(r, "disturb", eeprom_size, f.disturb);
    f.stuck_after = static_cast<uint32_t>(r.integer("stuck_after", 0, 1'000'000'000, 0));
    f.reset_stuck = r.boolean("reset_stuck", false);
    f.reset_stuck_after_reload = r.boolean("reset_stuck_after_reload", false);
    f.cfg_fails = r.boolean("cfg_fails", false);
    return f;
}

// Calls without a fifth argument make a key required: bus, device, vendor_id, device_id and
// chip_id. The ranges of bus, device and function are those of a PCI address: 8, 5 and 3 bits.
void read_identity(const TableReader& r, AdapterDesc& a) {
    a.bus = static_cast<uint8_t>(r.integer("bus", 0, 255));
    a.device = static_cast<uint8_t>(r.integer("device", 0, 31));
    a.function = static_cast<uint8_t>(r.integer("function", 0, 7, 0));
    a.vendor_id = static_cast<uint16_t>(r.integer("vendor_id", 0, kMaxU16));
    a.device_id = static_cast<uint16_t>(r.integer("device_id", 0, kMaxU16));
    a.subsystem_vendor_id =
        static_cast<uint16_t>(r.integer("subsystem_vendor_id", 0, kMaxU16, a.subsystem_vendor_id));
    a.subsystem_id = static_cast<uint16_t>(r.integer("subsystem_id", 0, kMaxU16, a.subsystem_id));
    a.chip_id = static_cast<uint8_t>(r.integer("chip_id", 0, 0xFF));
    a.ports = static_cast<int>(r.integer("ports", 1, 2, a.ports));
}

void read_eeprom(const TableReader& r, const std::filesystem::path& folder, AdapterDesc& a) {
    a.eeprom_size = read_eeprom_size(r);
    std::string image = r.string("eeprom_image");
    // Kept in the description because check_image and check_images report problems with the file
    // later, when no TableReader for this adapter is left to ask.
    a.eeprom_image_line = r.line("eeprom_image");
    if (image.empty()) r.fail(a.eeprom_image_line, "eeprom_image: the file name is empty");
    std::filesystem::path p(image);
    // A relative name is taken from the folder of the machine file, not from the current one:
    // "img.bin" in machines/a.toml becomes machines/img.bin. For a machine file given without a
    // folder, the name stays as written.
    a.eeprom_image = p.is_absolute() ? p : folder / p;
    a.read_us = static_cast<uint32_t>(r.integer("read_us", 0, kMaxTransferUs, a.read_us));
    a.write_us = static_cast<uint32_t>(r.integer("write_us", 0, kMaxTransferUs, a.write_us));
}

AdapterDesc read_adapter(const std::string& file, const toml::table& table,
                         const std::filesystem::path& folder) {
    TableReader r(file, table,
                  {"bus", "device", "function", "vendor_id", "device_id", "subsystem_vendor_id",
                   "subsystem_id", "chip_id", "ports", "bars", "mem_base", "io_base", "pcie",
                   "eeprom_size", "eeprom_image", "read_us", "write_us", "faults"});
    AdapterDesc a;
    a.line = r.line();
    read_identity(r, a);
    read_bars(r, a);
    // Comes after read_bars, since the bars decide whether a base is required and checked.
    a.mem_base = read_base(r, "mem_base", a.has_mem_bar(), 0x4000, 0xFFFFC000);
    a.io_base = read_base(r, "io_base", a.has_io_bar(), 0x100, 0xFF00);
    a.pcie = r.boolean("pcie", a.pcie);
    read_eeprom(r, folder, a);
    // Comes after read_eeprom, which sets the eeprom_size that limits the fault offsets.
    a.faults = read_faults(file, r.table("faults"), a.eeprom_size);
    return a;
}

std::vector<AdapterDesc> read_adapters(const TableReader& root,
                                       const std::filesystem::path& folder) {
    std::vector<AdapterDesc> out;
    // Uses node() instead of array() so that a wrong type gets a message showing the [[adapter]]
    // form; a single-bracket [adapter] makes a plain table and ends up there. A file with no
    // adapter at all is valid and gives an empty list.
    const toml::node* n = root.node("adapter");
    if (!n) return out;
    const toml::array* list = n->as_array();
    if (!list) root.fail(line_of(*n), "adapter: expected [[adapter]] tables");
    for (const toml::node& item : *list) {
        const toml::table* t = item.as_table();
        if (!t) root.fail(line_of(item), "adapter: expected [[adapter]] tables");
        out.push_back(read_adapter(root.file(), *t, folder));
    }
    return out;
}

// --- Checks across adapters and of the image files -----------------------

constexpr size_t kMaxAdapters = 300;
// These two sizes equal the alignments read_adapter passes to read_base, 0x4000 for mem_base and
// 0x100 for io_base. Change a size and its alignment together.
constexpr uint32_t kRegisterFileSize = 0x4000;
constexpr uint32_t kIoWindowSize = 0x100;

std::string bdf_text(const AdapterDesc& a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x:%02x.%x", a.bus, a.device, a.function);
    return buf;
}

bool overlap(uint32_t a, uint32_t b, uint32_t size) {
    return a < b + size && b < a + size;
}

// Expects `first` to come before `later` in the file: the error is placed on the later adapter's
// line and names the line of the earlier one. Ranges are compared only when both adapters have a
// bar of that kind, since a base without a bar was not checked and is not used.
void check_pair(const MachineDesc& d, const AdapterDesc& first, const AdapterDesc& later) {
    const std::string at = " (the adapter at line " + std::to_string(first.line) + ")";
    if (first.bus_devfn() == later.bus_devfn())
        throw file_error(d.path, later.line,
                         "adapter " + bdf_text(later) + " is listed twice" + at);
    if (first.has_mem_bar() && later.has_mem_bar() &&
        overlap(first.mem_base, later.mem_base, kRegisterFileSize))
        throw file_error(d.path, later.line, "mem_base: the memory range overlaps another" + at);
    if (first.has_io_bar() && later.has_io_bar() &&
        overlap(first.io_base, later.io_base, kIoWindowSize))
        throw file_error(d.path, later.line, "io_base: the port range overlaps another" + at);
}

// weakly_canonical also accepts a path whose last part does not exist yet, which suits images
// still to be created. In an existing folder m, m/img.bin and m/./img.bin give the same result. On
// an error the path is compared as written.
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p : c;
}

// Sets image_exists either way, and creates nothing. An existing image must match exactly: a
// 128-byte file for eeprom_size 256 is refused, neither padded nor cut.
void check_image(const MachineDesc& d, AdapterDesc& a) {
    namespace fs = std::filesystem;
    auto fail = [&](const std::string& problem) {
        throw file_error(d.path, a.eeprom_image_line,
                         "eeprom_image: '" + a.eeprom_image.string() + "' " + problem);
    };
    std::error_code ec;
    fs::file_status st = fs::status(a.eeprom_image, ec);
    if (fs::exists(st)) {
        // Tested before the size, as file_size has a defined meaning only for regular files.
        if (!fs::is_regular_file(st)) fail("is not a regular file");
        uintmax_t size = fs::file_size(a.eeprom_image, ec);
        if (ec || size != a.eeprom_size)
            fail("holds " + std::to_string(size) + " bytes, eeprom_size is " +
                 std::to_string(a.eeprom_size));
        a.image_exists = true;
        return;
    }
    fs::path folder = a.eeprom_image.parent_path();
    // An empty parent path means the current folder, which needs no test. Otherwise the folder
    // must exist already, so that a mistyped one is found now and not when the image is to be
    // created.
    if (!folder.empty() && !fs::is_directory(folder, ec)) fail("cannot be created: no such folder");
    a.image_exists = false;
}

// Cross-adapter checks: the count, clashing addresses and ranges.
void check_adapters(const MachineDesc& d) {
    // Index 300 is the 301st adapter, the first one too many, so the error points at its line.
    // Testing the count first also limits the loop below to 300 * 299 / 2 = 44850 pairs.
    if (d.adapters.size() > kMaxAdapters)
        throw file_error(d.path, d.adapters[kMaxAdapters].line,
                         "more than " + std::to_string(kMaxAdapters) + " adapters");
    // With i below j each pair is checked once, with the earlier adapter first as check_pair
    // expects.
    for (size_t j = 1; j < d.adapters.size(); ++j)
        for (size_t i = 0; i < j; ++i) check_pair(d, d.adapters[i], d.adapters[j]);
}

// The image files: one per adapter, of the right size, creatable.
void check_images(MachineDesc& d) {
    // Runs parallel to d.adapters: seen[i] is the path of adapter i, which is how the message
    // finds the line of the earlier adapter. Keep the one push per adapter if this loop changes.
    std::vector<std::filesystem::path> seen;
    for (AdapterDesc& a : d.adapters) {
        std::filesystem::path c = canonical_or_same(a.eeprom_image);
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == c)
                throw file_error(d.path, a.eeprom_image_line,
                                 "eeprom_image: '" + a.eeprom_image.string() +
                                     "' is already the image of the adapter at line " +
                                     std::to_string(d.adapters[i].line));
        seen.push_back(c);
        check_image(d, a);
    }
}

}  // namespace

// Stops at the first problem, in the order of the steps here and not of the lines in the file: a
// bad [host] key is reported before a bad adapter above it. The description is returned only when
// every step has passed.
MachineDesc MachineFile::load(const std::string& path) {
    toml::table root = parse(path);
    MachineDesc desc;
    // Set before the checks, which take the file name for their errors from the description.
    desc.path = path;
    TableReader r(path, root, {"host", "adapter"});
    desc.host = read_host(path, r.table("host"));
    desc.adapters = read_adapters(r, std::filesystem::path(path).parent_path());
    // The checks need the complete adapter list, so they follow the reading of the last table.
    check_adapters(desc);
    check_images(desc);
    return desc;
}

}  // namespace sim
