// Hardware faults against every command, end to end on simulated machines.
//
// Every run must end in its error line and exit status, never hang and never
// produce a sanitizer report; no protected write may lie outside a write
// window; and nothing may be lost: a command that does not program leaves
// the EEPROM as it was, one that programs leaves the new image verified
// (status 0) or reports its failure, with the new image written up to the
// double word that failed and the old one behind it.
//
// The tests print their tables (command x fault, and the sweep of a bus that
// stops answering after N transfers) to the test log; docs/fault-matrix.md
// explains them.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;
using Image = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Commands and what they do to the EEPROM.

struct Command {
    std::string label;
    std::vector<std::string> args;
    bool programs;
    // The stretches of EEPROM transfers a clean run makes, in order.
    std::vector<std::string> stretches;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> list = {
        {"-R", {"-R", "out.raw"}, false, {"sizing", "reading"}},
        {"-P", {"-P", "new.raw"}, true, {"sizing", "programming", "read-back"}},
        {"-P -M",
         {"-P", "new.raw", "-M", "025f3c112233"},
         true,
         {"sizing", "programming", "read-back"}},
        {"-M", {"-M", "025f3c0000aa"}, true, {"sizing", "reading", "programming", "read-back"}},
        {"-V", {"-V", "old.raw"}, false, {"sizing", "reading"}},
        {"-c", {"-c", "old.raw"}, false, {"sizing", "reading"}},
        {"-e", {"-e", "5a"}, true, {"sizing", "programming", "read-back"}},
        {"-a", {"-a"}, false, {"sizing"}},
        {"-G", {"-G"}, false, {"sizing"}},
        {"-l", {"-l"}, false, {}},
        // Reads the EEPROM inside its programming step, then writes what
        // differs from the new image.
        {"-P -u", {"-P", "new.raw", "-u"}, true, {"sizing", "reading", "programming", "read-back"}},
    };
    return list;
}

const Command& command(const std::string& label) {
    for (const auto& c : commands())
        if (c.label == label) return c;
    throw std::invalid_argument(label);
}

// ---------------------------------------------------------------------------
// Images.

// The board's EEPROM before every run: the master image.
Image old_image() {
    return master_image();
}

// The file that -P programs: the master image with another identifier
// string, other "P&G " values and a pattern behind the areas, so that it
// differs from the old image early and over most of its length.
Image new_image() {
    Image image = master_image();
    image[5] ^= 0x01;  // inside the identifier string
    size_t rv = 0;
    while (rv + 1 < 128 && !(image[rv] == 'R' && image[rv + 1] == 'V')) ++rv;
    fix_rv_checksum(image, rv);
    for (size_t i = 524; i < 528; ++i) image[i] = static_cast<uint8_t>(0xC0 + i);
    for (size_t i = 536; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    return image;
}

// The image as the bus returns it to a reader: each address answered by the
// cell a redirect sends it to, with the flip faults applied.
Image as_read(const Image& image, const AdapterSpec& adapter) {
    Image seen = image;
    for (const Block& b : adapter.redirect)
        for (uint32_t i = 0; i < b.length; ++i) seen[b.offset + i] = image[b.to + i];
    for (const Flip& f : adapter.flip)
        if (f.offset < seen.size()) seen[f.offset] ^= f.mask;
    return seen;
}

// The cells a decoding fault may leave other than a clean run does: the
// block a write_also also writes, both blocks of a redirect (the one never
// reached keeps its old bytes), the page below a disturbing page.
std::vector<bool> fault_reach(const AdapterSpec& adapter, size_t size) {
    std::vector<bool> reach(size, false);
    auto mark = [&](size_t from, size_t length) {
        for (size_t i = 0; i < length; ++i) reach[(from + i) % size] = true;
    };
    for (const Block& b : adapter.write_also) mark(b.to, b.length);
    for (const Block& b : adapter.redirect) {
        mark(b.offset, b.length);
        mark(b.to, b.length);
    }
    for (const Disturb& d : adapter.disturb) mark(d.offset / 16 * 16 + size - 16, 16);
    return reach;
}

// The bytes that EEPROM sizing writes test values to (probe base 0): the
// double word at the base and the one at every probe offset 126 + 128 k,
// which wraps around at the EEPROM's size.
std::vector<bool> sizing_bytes(size_t size) {
    std::vector<bool> touched(size, false);
    for (size_t i = 0; i < 4; ++i) touched[i % size] = true;
    for (size_t p = 126; p < 2048; p += 128)
        for (size_t i = 0; i < 4; ++i) touched[(p + i) % size] = true;
    return touched;
}

// True when `image` differs from `before` only where sizing writes.
bool only_sizing_bytes_differ(const Image& image, const Image& before) {
    if (image.size() != before.size()) return false;
    auto touched = sizing_bytes(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        if (image[i] != before[i] && !touched[i]) return false;
    return true;
}

// First offset at which `image` differs from `fresh`, or its size.
size_t first_difference(const Image& image, const Image& fresh) {
    auto m = std::mismatch(image.begin(), image.end(), fresh.begin(), fresh.end());
    return static_cast<size_t>(m.first - image.begin());
}

// True when `image` holds `fresh` up to some offset and `before` behind the
// double word that holds that offset (the one being written when it failed).
bool fresh_prefix_over_old(const Image& image, const Image& fresh, const Image& before) {
    if (image.size() != fresh.size() || image.size() != before.size()) return false;
    size_t k = first_difference(image, fresh);
    size_t end = std::min(image.size(), k / 4 * 4 + 4);
    return std::equal(image.begin() + static_cast<long>(end), image.end(),
                      before.begin() + static_cast<long>(end));
}

// ---------------------------------------------------------------------------
// Error lines.

struct KnownError {
    std::string line;           // the first line of standard error
    std::string cell;           // how the table shows it
    bool library_text = false;  // a line "MTLIB: ..." follows
    std::string after = "";     // what follows the empty line behind an ERROR line
};

const std::vector<KnownError>& known_errors() {
    static const std::vector<KnownError> list = {
        {"ERROR 003: TWSI bus error", "1/003"},
        {"ERROR 003: illegal EEPROM size", "1/003S"},
        {"ERROR 017: Reading from EEPROM failed.", "1/017R"},
        {"ERROR 017: Writing to EEPROM failed.", "1/017W"},
        {"ERROR 017: Verify Error.", "1/017V"},
        {"ERROR 017: EEPROM Data Verify Error.", "1/017D"},
        // The close then resets the adapter once more, and the library
        // reports that this reset does not end either.
        {"ERROR 018: Adapter does not leave reset after configuration reload", "1/018", false,
         "mtlib: adapter 01:00.0 did not leave reset\n"},
        {"ERROR 011: Open adapter failed", "1/011", true},
        // -l whose every adapter was refused.
        {"ERROR 040: No network interface found", "1/040"},
        {"mtlib: adapter 01:00.0 did not leave reset", "1/rst"},
    };
    return list;
}

// The table cell of a failed run, after checking that standard error holds
// exactly one known report and nothing else; "?" when it does not.
std::string error_cell(const RunResult& r) {
    for (const auto& e : known_errors()) {
        if (r.err.rfind(e.line + "\n", 0) != 0) continue;
        std::string rest = r.err.substr(e.line.size() + 1);
        bool is_error_line = e.line.rfind("ERROR", 0) == 0;
        if (e.library_text) {
            // "MTLIB: <text>\n\n"
            if (rest.rfind("MTLIB: ", 0) != 0 || rest.find('\n') + 2 != rest.size()) return "?";
        } else if (rest != (is_error_line ? "\n" + e.after : "")) {
            return "?";
        }
        return r.status == 1 ? e.cell : "?";
    }
    return "?";
}

bool has_sanitizer_report(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos;
}

// ---------------------------------------------------------------------------
// EEPROM transfers of a trace.

constexpr const char* kVpdAddressWrite = "reg.w16 1c52 ";  // mirror at 0x1C00

struct Transfer {
    bool write;
    unsigned offset;
    int stretch;  // counted from 0 in the order the stretches come
};

// Every EEPROM transfer starts with a write of the VPD address register. A
// stretch ends at each write of the test control register: the write windows
// of sizing and programming open and close there.
std::vector<Transfer> transfers(const std::vector<std::string>& trace) {
    std::vector<Transfer> list;
    int epoch = 0, last_epoch = -1, stretch = -1;
    for (const auto& line : trace) {
        if (line.rfind("reg.w8 0158 ", 0) == 0) ++epoch;
        if (line.rfind(kVpdAddressWrite, 0) != 0) continue;
        unsigned value = std::stoul(line.substr(13), nullptr, 16);
        if (epoch != last_epoch) ++stretch;
        last_epoch = epoch;
        list.push_back({(value & 0x8000) != 0, value & 0x7FFF, stretch});
    }
    return list;
}

size_t count_prefix(const std::vector<std::string>& trace, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(
        trace.begin(), trace.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; }));
}

// ---------------------------------------------------------------------------
// A run and its checks.

struct Outcome {
    RunResult result;
    Image eeprom;
    std::vector<std::string> trace;
    std::set<std::string> files;  // what the working folder holds afterwards
    Image raw;                    // out.raw
    std::string macaddr;          // macaddr.txt
};

// What a clean run of the command leaves.
struct Reference {
    Image eeprom;
    Image raw;
    std::string macaddr;
    std::vector<Transfer> transfers;
};

const std::set<std::string> kFixedFiles = {"board1.eeprom", "machine.toml", "new.raw", "old.raw",
                                           "trace.txt"};

class FaultRuns : public E2E {
protected:
    Image before = old_image();
    Image fresh = new_image();
    std::map<std::string, Reference> references;

    void SetUp() override {
        host.access_ns = 20000;  // a time-out costs fewer polls; transfers take no time
        write_file(dir / "old.raw", before);
        write_file(dir / "new.raw", fresh);
    }

    Outcome run_on(const Command& c, const AdapterSpec& adapter, const Image& start) {
        spec = adapter;
        set_eeprom(start);
        std::filesystem::remove(dir / "out.raw");
        std::filesystem::remove(dir / "macaddr.txt");
        Outcome r;
        r.result = run(c.args, true);
        r.eeprom = eeprom();
        r.trace = trace_lines();
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            r.files.insert(entry.path().filename().string());
        r.raw = read_file(dir / "out.raw");
        r.macaddr = read_text(dir / "macaddr.txt");
        return r;
    }

    const Reference& reference(const Command& c) {
        auto found = references.find(c.label);
        if (found != references.end()) return found->second;
        Outcome r = run_on(c, AdapterSpec{}, before);
        EXPECT_EQ(r.result.status, 0) << c.label << "\n" << r.result.err;
        Reference ref{r.eeprom, r.raw, r.macaddr, transfers(r.trace)};
        size_t writes = static_cast<size_t>(std::count_if(
            ref.transfers.begin(), ref.transfers.end(), [](const Transfer& t) { return t.write; }));
        // Every write the engine completed was stored and traced.
        EXPECT_EQ(count_prefix(r.trace, "eeprom.w "), writes) << c.label;
        int stretches = ref.transfers.empty() ? 0 : ref.transfers.back().stretch + 1;
        EXPECT_EQ(stretches, static_cast<int>(c.stretches.size())) << c.label;
        return references.emplace(c.label, std::move(ref)).first->second;
    }

    // Checks one run; returns its table cell. `start` is the EEPROM before
    // the run; `sizing_may_leave` allows test values of a sizing that the
    // bus stopped in the middle of.
    std::string check(const Command& c, const AdapterSpec& adapter, const Image& start,
                      const Outcome& r, bool sizing_may_leave = false) {
        const RunResult& res = r.result;
        EXPECT_EQ(res.err.find("killed after time-out"), std::string::npos) << "hang";
        EXPECT_FALSE(has_sanitizer_report(res.err)) << res.err;
        for (const auto& line : r.trace)
            EXPECT_NE(line.rfind("violation", 0), 0u) << "protected write outside a window";
        std::string cell = res.status == 0 ? ok_cell(c, adapter, start, r) : error_cell(res);
        EXPECT_NE(cell, "?") << "status " << res.status << ", stderr:\n" << res.err;
        if (res.status != 0) check_failed(c, adapter, start, r, cell, sizing_may_leave);
        return cell;
    }

    // A run that ended with status 0: the EEPROM and the files are right.
    std::string ok_cell(const Command& c, const AdapterSpec& adapter, const Image& start,
                        const Outcome& r) {
        const Reference& ref = reference(c);
        EXPECT_EQ(r.result.err, "");
        if (c.programs && !adapter.flip.empty()) {
            // Only -M alone can succeed under a flip: it writes only what its
            // patch changes, so the flipped byte is never written, and its
            // patch worked on the byte as read. As the bus reads it, the
            // EEPROM holds what a clean run leaves on a board holding that.
            const Image seen = as_read(start, adapter);
            const Image clean = run_on(c, AdapterSpec{}, seen).eeprom;
            EXPECT_TRUE(as_read(r.eeprom, adapter) == clean) << "EEPROM after success";
            EXPECT_TRUE(clean != seen) << "the clean run changed nothing";
        } else if (c.programs && !adapter.redirect.empty()) {
            // Cells that a redirect never reaches keep their old bytes; as
            // the bus reads it the EEPROM holds what a clean run leaves.
            EXPECT_TRUE(as_read(r.eeprom, adapter) == as_read(ref.eeprom, adapter))
                << "EEPROM after success, as read";
        } else {
            EXPECT_TRUE(r.eeprom == (c.programs ? ref.eeprom : start)) << "EEPROM after success";
        }
        auto files = kFixedFiles;
        if (c.label == "-R") files.insert("out.raw");
        if (c.label == "-G") files.insert("macaddr.txt");
        EXPECT_EQ(r.files, files);
        if (c.label == "-R") {
            EXPECT_TRUE(r.raw == as_read(start, adapter)) << "RAW file";
            return r.raw == start ? "0" : "0+";
        }
        if (c.label == "-G") {
            EXPECT_EQ(r.macaddr, ref.macaddr);
        }
        if (c.label == "-l") return r.result.out.find("Talvo2#1") != std::string::npos ? "0" : "0-";
        return "0";
    }

    // A run that failed: nothing lost, nothing half-written left behind.
    void check_failed(const Command& c, const AdapterSpec& adapter, const Image& start,
                      const Outcome& r, const std::string& cell, bool sizing_may_leave) {
        EXPECT_EQ(r.files, kFixedFiles) << "a failed run leaves no file behind";
        bool in_sizing = cell.rfind("1/003", 0) == 0;
        if (in_sizing || !c.programs) {
            if (sizing_may_leave && in_sizing)
                EXPECT_TRUE(only_sizing_bytes_differ(r.eeprom, start)) << "beyond sizing";
            else
                EXPECT_TRUE(r.eeprom == start) << "EEPROM changed by a failed " << c.label;
            return;
        }
        const Image& fresh_image = reference(c).eeprom;
        if (cell == "1/018") {
            // Programmed and verified; the adapter did not come back.
            EXPECT_TRUE(r.eeprom == fresh_image) << "not the new image";
            return;
        }
        if (cell == "1/017V") {
            // Every double word was written and its re-read matched: the
            // cells differ from a clean run's only where the fault reaches,
            // and as the bus reads it the EEPROM is not what the command
            // meant to leave (that is what the whole read-back found). A
            // command that patches what it read (-M) meant its patch of the
            // EEPROM as read.
            auto reach = fault_reach(adapter, fresh_image.size());
            for (size_t i = 0; i < fresh_image.size(); ++i)
                EXPECT_TRUE(r.eeprom[i] == fresh_image[i] || reach[i])
                    << "byte " << i << " differs outside the fault's reach";
            const Image seen = as_read(start, adapter);
            const Image meant = seen == start ? fresh_image : run_on(c, AdapterSpec{}, seen).eeprom;
            EXPECT_TRUE(as_read(r.eeprom, adapter) != meant)
                << "a verify error on an EEPROM that reads as meant";
            return;
        }
        EXPECT_TRUE(fresh_prefix_over_old(r.eeprom, fresh_image, start))
            << "not the new image up to the failed double word over the old one";
    }
};

// ---------------------------------------------------------------------------
// Every command against every fault.

struct FaultCase {
    std::string label;
    std::function<void(AdapterSpec&)> apply;
    // Expected cells, in the order of commands(): -R -P -P-M -M -V -c -e -a -G -l -P-u
    std::vector<std::string> expect;
};

const std::vector<std::string> kSizingFails = {"1/003", "1/003", "1/003", "1/003", "1/003", "1/003",
                                               "1/003", "1/003", "1/003", "0",     "1/003"};
// -P -u reads the EEPROM before it writes: an unreadable double word ends it
// there, with nothing written.
const std::vector<std::string> kDataUnreadable = {
    "1/017R", "1/017W", "1/017W", "1/017R", "1/017R", "1/017R", "1/017W", "0", "0", "0", "1/017R"};
// -M alone writes only the double words its patch changes: a flip in one of
// them fails its verifying re-read, a flip elsewhere is never written.
// -P -u reads the flipped byte, finds that it differs from the image, writes
// it and fails its verifying re-read.
const std::vector<std::string> kFlipInExtract = {
    "0+", "1/017W", "1/017W", "0", "1/017D", "1/017D", "1/017W", "0", "0", "0", "1/017W"};
const std::vector<std::string> kFlipInMacRecord = {
    "0+", "1/017W", "1/017W", "1/017W", "1/017D", "0", "1/017W", "0", "0", "0", "1/017W"};
const std::vector<std::string> kFlipElsewhere = {"0+",     "1/017W", "1/017W", "0", "1/017D", "0",
                                                 "1/017W", "0",      "0",      "0", "1/017W"};

std::function<void(AdapterSpec&)> unreadable(std::vector<uint32_t> offsets) {
    return [offsets](AdapterSpec& a) { a.unreadable = offsets; };
}
std::function<void(AdapterSpec&)> flip(uint32_t offset, uint8_t mask) {
    return [offset, mask](AdapterSpec& a) { a.flip = {{offset, mask}}; };
}

// Faults of the address decoding: every double word reads back as written
// right after its write, so only programming's whole read-back finds them.
// Their blocks keep away from the double words that sizing writes.
// - CONF records 0x110..0x15F also land behind the VPD (0x90..): every
//   programming command writes them, and -P -u does not (they do not change).
const std::vector<std::string> kWriteAlso = {"0", "1/017V", "1/017V", "1/017V", "0", "0",
                                             "0", "0",      "0",      "0",      "0"};
// - 0xB0..0xBF answers for the VPD's 0x30..0x3F (serial number tail and
//   checksum): readers see the VPD's bytes twice.
const std::vector<std::string> kRedirect = {"0+", "1/017V", "1/017V", "1/017V", "1/017D", "0",
                                            "0",  "0",      "0",      "0",      "1/017V"};
// - Writes into the page 0x110 (MAC records) clear the page below, the CONF
//   header and the first record.
const std::vector<std::string> kDisturb = {"0",      "1/017V", "1/017V", "1/017V", "0", "0",
                                           "1/017V", "0",      "0",      "0",      "0"};
// The loader restart's reset never ends: after the verified image.
const std::vector<std::string> kResetAfterReload = {"0",     "1/018", "1/018", "1/018", "0",    "0",
                                                    "1/018", "0",     "0",     "0",     "1/018"};

// Flip offsets avoid the double words that sizing reads and writes back
// (0..3 and 126 + 128 k .. + 3): there sizing would store what it read.
const std::vector<FaultCase>& fault_cases() {
    static const std::vector<FaultCase> list = {
        {"no_eeprom", [](AdapterSpec& a) { a.no_eeprom = true; }, kSizingFails},
        {"unr 0", unreadable({0}), kDataUnreadable},
        {"unr 100", unreadable({0x100}), kDataUnreadable},
        {"unr 204", unreadable({0x204}), kDataUnreadable},
        {"unr 3fc", unreadable({0x3FC}), kDataUnreadable},
        {"unr 27e", unreadable({0x27E}), kSizingFails},  // a probe offset
        {"unr 0,100", unreadable({0, 0x100}), kSizingFails},
        {"write_prot", [](AdapterSpec& a) { a.write_protect = true; }, kSizingFails},
        {"flip 20", flip(0x20, 0x01), kFlipInExtract},      // identifier string
        {"flip 10c", flip(0x10C, 0x80), kFlipInMacRecord},  // MAC record value
        {"flip 3f0", flip(0x3F0, 0xFF), kFlipElsewhere},    // behind the areas
        {"write_also",
         [](AdapterSpec& a) {
             a.write_also = {{0x110, 0x50, 0x090}};
         },
         kWriteAlso},
        {"redirect",
         [](AdapterSpec& a) {
             a.redirect = {{0x0B0, 0x10, 0x030}};
         },
         kRedirect},
        {"disturb",
         [](AdapterSpec& a) {
             a.disturb = {{0x110, 0xFF}};
         },
         kDisturb},
        {"stuck 1", [](AdapterSpec& a) { a.stuck_after = 1; }, kSizingFails},
        {"reset_stuck", [](AdapterSpec& a) { a.reset_stuck = true; },
         std::vector<std::string>(11, "1/rst")},
        {"reset_reload", [](AdapterSpec& a) { a.reset_stuck_after_reload = true; },
         kResetAfterReload},
        {"cfg_fails",
         [](AdapterSpec& a) { a.cfg_fails = true; },
         {"1/011", "1/011", "1/011", "1/011", "1/011", "1/011", "1/011", "1/011", "1/011", "1/040",
          "1/011"}},
        {"size 128",
         [](AdapterSpec& a) { a.eeprom_size = 128; },
         {"1/003S", "1/003S", "1/003S", "1/003S", "1/003S", "1/003S", "1/003S", "1/003S", "1/003S",
          "0", "1/003S"}},
    };
    return list;
}

void print_matrix(const std::vector<std::pair<std::string, std::vector<std::string>>>& rows) {
    std::printf("\n| fault        |");
    for (const auto& c : commands()) std::printf(" %-7s|", c.label.c_str());
    std::printf("\n|--------------|");
    for (size_t i = 0; i < commands().size(); ++i) std::printf("--------|");
    std::printf("\n");
    for (const auto& [fault, cells] : rows) {
        std::printf("| %-12s |", fault.c_str());
        for (const auto& cell : cells) std::printf(" %-7s|", cell.c_str());
        std::printf("\n");
    }
    std::printf("\n");
}

class FaultMatrix : public FaultRuns {};

TEST_F(FaultMatrix, EveryCommandAgainstEveryFault) {
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    for (const auto& fault : fault_cases()) {
        AdapterSpec adapter;
        fault.apply(adapter);
        Image start = before;
        start.resize(static_cast<size_t>(adapter.eeprom_size));
        std::vector<std::string> cells;
        for (size_t i = 0; i < commands().size(); ++i) {
            const Command& c = commands()[i];
            SCOPED_TRACE(fault.label + " / " + c.label);
            Outcome r = run_on(c, adapter, start);
            cells.push_back(check(c, adapter, start, r));
            EXPECT_EQ(cells.back(), fault.expect[i]);
        }
        rows.emplace_back(fault.label, cells);
    }
    print_matrix(rows);
}

// The zeros behind the data: a file shorter than the EEPROM leaves zeros
// behind it, and the master image holds zeros behind its areas. Programming
// that writes only what changes (-P -u, -M alone) leaves them as they are,
// and its whole read-back checks them, not only the file's length. Here a
// write into the file's part (0x220..0x23F, which -P -u writes) and one into
// the MAC records (0x114.., which -M writes) also land behind (0x300.. and
// 0x310..), after the zeros there were checked. -P writes everything in
// ascending order, so its own zeros mend the damage: it succeeds, with the
// file and zeros behind it.
TEST_F(FaultMatrix, ReadBackCoversTheZerosBehindTheData) {
    const Image file(fresh.begin(), fresh.begin() + 600);
    write_file(dir / "short.raw", file);
    Image padded = file;
    padded.resize(before.size(), 0);
    AdapterSpec adapter;
    adapter.write_also = {{0x220, 0x20, 0x300}, {0x110, 0x10, 0x310}};
    Image short_damaged = padded;
    std::copy(file.begin() + 0x220, file.begin() + 0x240, short_damaged.begin() + 0x300);
    const Command& patch = command("-M");
    Image patch_damaged = reference(patch).eeprom;
    std::copy(patch_damaged.begin() + 0x114, patch_damaged.begin() + 0x118,
              patch_damaged.begin() + 0x314);  // the one double word -M writes there
    const std::string verify_error = "ERROR 017: Verify Error.\n\n";
    const struct {
        Command command;
        int status;
        std::string err;
        Image eeprom;
    } cases[] = {
        {{"-P -u", {"-P", "short.raw", "-u"}, true, {}}, 1, verify_error, short_damaged},
        {patch, 1, verify_error, patch_damaged},
        {{"-P", {"-P", "short.raw"}, true, {}}, 0, "", padded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.label);
        Outcome r = run_on(c.command, adapter, before);
        EXPECT_EQ(r.result.status, c.status);
        EXPECT_EQ(r.result.err, c.err);
        EXPECT_TRUE(r.eeprom == c.eeprom) << "EEPROM afterwards";
    }
}

// ---------------------------------------------------------------------------
// The bus stops answering after N transfers (stuck_after = N).

std::string describe(const Transfer& t) {
    char text[16];
    std::snprintf(text, sizeof text, "%c %04x", t.write ? 'w' : 'r', t.offset);
    return text;
}

// The EEPROM afterwards, for the sweep tables: as before, the new image, the
// old one with test values of an interrupted sizing left in it, or the new
// image up to a double word and the old one behind it.
std::string eeprom_state(const Image& image, const Image& start, const Image& fresh,
                         bool in_sizing) {
    if (image == start) return "old";
    if (image == fresh) return "new";
    if (in_sizing && only_sizing_bytes_differ(image, start)) return "test value left";
    if (!in_sizing && fresh_prefix_over_old(image, fresh, start)) {
        char text[40];
        std::snprintf(text, sizeof text, "new to 0x%03zx, old behind",
                      first_difference(image, fresh) / 4 * 4);
        return text;
    }
    return "other";
}

// What sizing reports when transfer i (counted from 0) of its clean run
// never completes. A probe's restoring write that does not terminate counts
// as the wrap at that probe: at a probe offset p whose size p + 2 is not a
// valid one the run ends with "illegal EEPROM size". Every other hang is a
// bus error, also a restoring write whose size is valid (the write that then
// puts the saved value back at the probe base cannot complete).
std::string sizing_failure(const std::vector<Transfer>& list, size_t i) {
    const Transfer& t = list[i];
    // A probe: read at p, write p, its re-read, check read at 0, restoring write at p.
    const bool restoring =
        t.write && t.offset != 0 && i > 0 && !list[i - 1].write && list[i - 1].offset == 0;
    if (!restoring) return "1/003";
    const unsigned size = t.offset + 2;
    return size == 256 || size == 512 || size == 1024 || size == 2048 ? "1/003" : "1/003S";
}

// Every transfer of sizing, on -a: the one command that runs nothing but
// sizing and may not end in success unless the EEPROM is as it was.
TEST_F(FaultMatrix, BusStopsAtEveryTransferOfSizing) {
    const Command& c = command("-a");
    const auto& list = reference(c).transfers;
    ASSERT_FALSE(list.empty());
    const int total = static_cast<int>(list.size());
    std::printf("\n-a: %d transfers of sizing (1024-byte EEPROM)\n\n", total);
    std::printf("| hangs at | transfer | result | EEPROM afterwards |\n");
    std::printf("|---------:|----------|--------|-------------------|\n");
    for (int k = 2; k <= total + 1; ++k) {
        SCOPED_TRACE("transfer " + std::to_string(k) + " hangs");
        AdapterSpec adapter;
        adapter.stuck_after = k - 1;
        Outcome r = run_on(c, adapter, before);
        std::string cell = check(c, adapter, before, r, true);
        bool in_sizing = k <= total;
        if (in_sizing)
            EXPECT_EQ(cell, sizing_failure(list, static_cast<size_t>(k - 1)));
        else
            EXPECT_EQ(cell, "0");
        std::string what = in_sizing ? describe(list[static_cast<size_t>(k - 1)]) : "(none)";
        std::printf("| %8d | %-8s | %-6s | %-17s |\n", k, what.c_str(), cell.c_str(),
                    eeprom_state(r.eeprom, before, before, in_sizing).c_str());
    }
}

// Which transfers to let hang in a stretch from `first` to `last` (counted
// from 1): its first two, a write and its read-back at a quarter, at the
// middle and at three quarters, and its last. Sizing, swept in full above,
// gets its second and its last two.
std::vector<int> sweep_points(const std::string& stretch, int first, int last) {
    int n = last - first + 1;
    std::set<int> points;
    if (stretch == "sizing") {
        points = {std::max(first, 2), last - 1, last};
    } else {
        for (int i : {0, 1, 2 * (n / 8), 2 * (n / 8) + 1, 2 * (n / 4), 2 * (n / 4) + 1,
                      2 * (3 * n / 8), 2 * (3 * n / 8) + 1, n - 1})
            if (i < n) points.insert(first + i);
    }
    return {points.begin(), points.end()};
}

const std::map<std::string, std::string> kStretchFailure = {
    {"sizing", "1/003"},
    {"reading", "1/017R"},
    {"programming", "1/017W"},
    {"read-back", "1/017R"},
};

struct Stretch {
    std::string name;
    int first, last;  // transfers, counted from 1
};

// The stretches of a clean run with the transfers each holds.
std::vector<Stretch> stretches_of(const Command& c, const std::vector<Transfer>& list) {
    std::vector<Stretch> out;
    for (size_t i = 0; i < list.size(); ++i) {
        int k = static_cast<int>(i) + 1;
        auto s = static_cast<size_t>(list[i].stretch);
        if (out.size() == s) out.push_back({c.stretches.at(s), k, k});
        out.back().last = k;
    }
    return out;
}

class StretchSweep : public FaultRuns {
protected:
    // Lets transfer k hang in stretch `s` of a run of `c`; checks the run
    // and prints its row.
    void sweep(const Command& c, const Stretch& s, int k, const std::string& expected) {
        SCOPED_TRACE(c.label + ", " + s.name + ": transfer " + std::to_string(k) + " hangs");
        AdapterSpec adapter;
        adapter.stuck_after = k - 1;
        Outcome r = run_on(c, adapter, before);
        std::string cell = check(c, adapter, before, r, true);
        EXPECT_EQ(cell.substr(0, expected.size()), expected);
        const Image& target = c.programs ? reference(c).eeprom : before;
        std::string range =
            s.first > s.last ? "-" : std::to_string(s.first) + ".." + std::to_string(s.last);
        std::printf("| %-7s | %-11s | %-9s | %8d | %-6s | %-17s |\n", c.label.c_str(),
                    s.name.c_str(), range.c_str(), k, cell.c_str(),
                    eeprom_state(r.eeprom, before, target, s.name == "sizing").c_str());
    }
};

// Each stretch of each command, and once more with the bus stopping after
// the last transfer (during the loader restart and the identity lines).
TEST_F(StretchSweep, BusStopsInEveryStretchOfEachCommand) {
    std::printf("\n| command | stretch | transfers | hangs at | result | EEPROM afterwards |\n");
    std::printf("|---------|---------|-----------|---------:|--------|-------------------|\n");
    for (const auto& c : commands()) {
        const Reference& ref = reference(c);
        if (c.stretches.empty()) {
            EXPECT_TRUE(ref.transfers.empty()) << c.label;
            continue;
        }
        for (const Stretch& s : stretches_of(c, ref.transfers))
            for (int k : sweep_points(s.name, s.first, s.last))
                sweep(c, s, k, kStretchFailure.at(s.name));
        int after = static_cast<int>(ref.transfers.size()) + 1;
        sweep(c, {c.programs ? "loader, end" : "end", after, after - 1}, after, "0");
    }
}

}  // namespace
