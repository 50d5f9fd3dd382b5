// The EEPROM steps: sizing, read, program with read-back verification (the
// whole image, or only the double words that change: -M alone, -P -u),
// comparison with a RAW file, erase, and the configuration loader restart.
#include <cstdint>
#include <cstring>

#include "app/interrupt.h"
#include "app/mtutil.h"
#include "app/progress.h"
#include "app/talvovpd.h"
#include "app/vpdutil.h"
#include "mtlib/talvo_regs.h"

namespace tv::talvovpd {

// --- Sizing ------------------------------------------------------------------
// EEPROM sizing: the size is measured by writing test values and watching
// where the EEPROM's addressing wraps around, then programmed into the size
// code of OurReg2.
//
// Two cases are settled here beyond the plain probe walk:
// - No probe up to offset 0x07FF shows a wrap. From probe base 0 that means
//   an EEPROM larger than the controller can address: the run fails with
//   "illegal EEPROM size". From probe base 0x0100 the 2048-byte probe lies
//   beyond 0x07FF and can never be made, so the EEPROM is taken as 2048 bytes,
//   the size the programmed size code 3 selects.
// - A failure after the test pattern was written restores the saved double
//   word at the probe base before the write window closes (one verified
//   write; when the bus no longer answers, nothing more can be done and the
//   pattern may stay). A failed run thus never leaves the pattern behind
//   while the bus still works.
// - The write that puts the saved double word back at the probe base after
//   the walk is checked like every other restoring write: when it does not
//   complete and verify, the run fails with "TWSI bus error". Otherwise a bus
//   that stops at that point (or earlier, at a restoring write that counts as
//   the wrap) would end a reading command in success with the test pattern
//   left in the EEPROM.

namespace {

using mtutil::d_print;
using mtutil::Progress;
using mtutil::v_print;
using namespace vpdutil;

constexpr uint32_t kTestPattern = 0x11223344;
constexpr int kLastProbeOffset = 0x07FF;

struct Sizing {
    uint32_t entry = 0;       // OurReg2 as found
    int base = 0;             // probe base
    uint32_t saved_base = 0;  // double word at the probe base before the pattern
    bool pattern_written = false;
    uint32_t check = 0;  // last check value
};

// The size code field of OurReg2 set to 2048 bytes and its high byte
// cleared, the state the probes run in.
constexpr uint32_t kProbeSizeCode = 3;

uint16_t our_reg2(const Adapter& adapter) {
    return static_cast<uint16_t>(adapter.PciBase + regs::kOurReg2);
}

void set_test_control(const Adapter& adapter, uint8_t value) {
    mtlib::mtlib_out8(adapter.mtlib_handle, adapter.TstCrlRegAddr, value);
}

// The dot line varies in length, so the status stands on a line of its own.
void end_dot_line(mtutil::Status status) {
    v_print("\n");
    mtutil::print_status(status);
}

[[noreturn]] void fail(const Adapter& adapter, const Sizing& s, const char* message) {
    end_dot_line(mtutil::Status::failed);
    d_print("OurReg2 = 0x%08lx, Dword = 0x%08lx\n", static_cast<unsigned long>(s.entry),
            static_cast<unsigned long>(s.check));
    if (s.pattern_written) VpdWriteDword(adapter, s.base, s.saved_base);
    mtlib::mtlib_out32(adapter.mtlib_handle, our_reg2(adapter), s.entry);
    set_test_control(adapter, regs::kTestWriteClose);
    talvovpd::Error(message, 3);
}

void find_probe_base(const Adapter& adapter, Sizing& s) {
    int status = kDone;
    s.saved_base = VpdReadDword(adapter, 0, &status);
    if (status == kDone) return;
    s.base = 0x0100;
    s.saved_base = VpdReadDword(adapter, s.base, &status);
    if (status != kDone) fail(adapter, s, "TWSI bus error\n");
}

bool legal_size(int size) {
    return size == 256 || size == 512 || size == 1024 || size == 2048;
}

// One probe at p. True when the EEPROM wraps here.
bool probe(const Adapter& adapter, Sizing& s, int p) {
    int status = kDone;
    uint32_t saved = VpdReadDword(adapter, p, &status);
    if (status != kDone) fail(adapter, s, "TWSI bus error\n");
    VpdWriteDword(adapter, p, static_cast<uint32_t>(p) * 0x10001u);
    int check_status = kDone;
    s.check = VpdReadDword(adapter, s.base, &check_status);
    int restore = VpdWriteDword(adapter, p, saved);
    if (check_status != kDone || restore == kVerifyError) fail(adapter, s, "TWSI bus error\n");
    return s.check != kTestPattern || restore == kNotTerminated;
}

// Walks the probe offsets; returns the size found.
int walk_probes(const Adapter& adapter, Sizing& s) {
    for (int p = s.base + 126; p <= kLastProbeOffset; p += 128) {
        if (probe(adapter, s, p)) {
            int size = p - s.base + 2;
            if (!legal_size(size)) {
                d_print(" determined EEPROM size is %d\n", size);
                fail(adapter, s, "illegal EEPROM size\n");
            }
            return size;
        }
        Progress();
    }
    if (s.base == 0) {
        d_print(" determined EEPROM size is more than %d\n", kLastProbeOffset + 1);
        fail(adapter, s, "illegal EEPROM size\n");
    }
    return 2048;
}

uint32_t size_code(int size) {
    switch (size) {
        case 256:
            return 0;
        case 512:
            return 1;
        case 1024:
            return 2;
        default:
            return 3;
    }
}

}  // namespace

void GetEepromSize(const Adapter& adapter, Eeprom& eeprom) {
    Sizing s;
    interrupt::enter();  // until the test values are gone and the window is closed
    v_print("Detect EEPROM: .");
    progress::phase("sizing");
    mtlib::mtlib_in32(adapter.mtlib_handle, our_reg2(adapter), &s.entry);
    d_print("OurReg2 = 0x%08lx ", static_cast<unsigned long>(s.entry));
    set_test_control(adapter, regs::kTestWriteOpen);
    mtlib::mtlib_out32(adapter.mtlib_handle, our_reg2(adapter),
                       (s.entry & ~(regs::kOurReg2HighByte | regs::kOurReg2SizeMask)) |
                           kProbeSizeCode << regs::kOurReg2SizeShift);
    find_probe_base(adapter, s);
    s.pattern_written = true;
    if (VpdWriteDword(adapter, s.base, kTestPattern) != kDone) fail(adapter, s, "TWSI bus error\n");
    Progress();
    eeprom.VpdRomSize = walk_probes(adapter, s);
    if (VpdWriteDword(adapter, s.base, s.saved_base) != kDone) fail(adapter, s, "TWSI bus error\n");
    uint32_t now = (s.entry & ~regs::kOurReg2SizeMask) | size_code(eeprom.VpdRomSize)
                                                             << regs::kOurReg2SizeShift;
    mtlib::mtlib_out32(adapter.mtlib_handle, our_reg2(adapter), now);
    set_test_control(adapter, regs::kTestWriteClose);
    end_dot_line(mtutil::Status::ok);
    v_print("  - Size:    %d bytes\n", eeprom.VpdRomSize);
    v_print("  - Address: 0x%04x\n", s.base);
    d_print("OurReg2 = 0x%08lx, Dword = 0x%08lx\n", static_cast<unsigned long>(now),
            static_cast<unsigned long>(s.check));
    interrupt::leave();
}

// --- Read, program, verify, erase --------------------------------------------

namespace {

// The write window of programming: test control 2, OurReg2 bits 24..31
// cleared; closed with OurReg2 as it was and test control 1. One critical
// stretch: a run asked to stop keeps the whole new image.
uint32_t open_image_window(const Adapter& adapter) {
    interrupt::enter();
    uint32_t held = 0;
    mtlib::mtlib_in32(adapter.mtlib_handle, our_reg2(adapter), &held);
    set_test_control(adapter, regs::kTestWriteOpen);
    mtlib::mtlib_out32(adapter.mtlib_handle, our_reg2(adapter), held & ~regs::kOurReg2HighByte);
    return held;
}

void close_image_window(const Adapter& adapter, uint32_t held) {
    mtlib::mtlib_out32(adapter.mtlib_handle, our_reg2(adapter), held);
    set_test_control(adapter, regs::kTestWriteClose);
    interrupt::leave();
}

// Writes the whole image inside a write window with OurReg2 bits 24..31
// cleared; both are restored whether or not the write succeeded.
int write_image(const Adapter& adapter, Eeprom& eeprom) {
    progress::phase("programming", eeprom.VpdRomSize);
    const uint32_t held = open_image_window(adapter);
    int n = vpdutil::VpdWriteBlock(adapter, eeprom, eeprom.RawDataBuffer, 0, eeprom.VpdRomSize);
    Progress();
    close_image_window(adapter, held);
    return n;
}

constexpr int kDwordSize = 4;

bool dword_changes(const Eeprom& eeprom, int offset) {
    return std::memcmp(eeprom.RawDataBuffer + offset, eeprom.VerifyBuffer + offset, kDwordSize) !=
           0;
}

// Writes the double words in which RawDataBuffer differs from the EEPROM's
// content in VerifyBuffer, each run of consecutive ones as one block, in
// ascending order, inside the write window of write_image. With nothing to
// write the window is not opened. Returns VpdRomSize when every run was
// written and verified, fewer when one failed (the rest is not written).
int write_changes(const Adapter& adapter, Eeprom& eeprom) {
    int first = 0;
    while (first < eeprom.VpdRomSize && !dword_changes(eeprom, first)) first += kDwordSize;
    int changed = 0;
    for (int at = first; at < eeprom.VpdRomSize; at += kDwordSize)
        changed += dword_changes(eeprom, at) ? kDwordSize : 0;
    progress::phase("programming", changed);
    if (first == eeprom.VpdRomSize) {
        Progress();
        return eeprom.VpdRomSize;
    }
    const uint32_t held = open_image_window(adapter);
    int written = eeprom.VpdRomSize;
    for (int start = first; start < eeprom.VpdRomSize;) {
        if (!dword_changes(eeprom, start)) {
            start += kDwordSize;
            continue;
        }
        int end = start + kDwordSize;
        while (end < eeprom.VpdRomSize && dword_changes(eeprom, end)) end += kDwordSize;
        const int n = vpdutil::VpdWriteBlock(adapter, eeprom, eeprom.RawDataBuffer + start, start,
                                             end - start);
        if (n != end - start) {
            written = start + n;
            break;
        }
        start = end;
    }
    Progress();
    close_image_window(adapter, held);
    return written;
}

// Steps 6 to 9 of programming: the whole EEPROM read back into VerifyBuffer,
// its first `length` bytes compared with the image.
void read_back_and_compare(const Adapter& adapter, Eeprom& eeprom, int32_t length) {
    progress::phase("verifying", eeprom.VpdRomSize);
    std::memset(eeprom.VerifyBuffer, 0, sizeof eeprom.VerifyBuffer);
    int n = vpdutil::VpdReadBlock(adapter, eeprom, eeprom.VerifyBuffer, 0, eeprom.VpdRomSize);
    Progress();
    if (n != eeprom.VpdRomSize) fail_step("Reading from EEPROM failed.\n", 17);
    if (std::memcmp(eeprom.RawDataBuffer, eeprom.VerifyBuffer, static_cast<size_t>(length)) != 0)
        fail_step("Verify Error.\n", 17);
    mtutil::print_status(mtutil::Status::ok);
    v_print("  - %d Bytes successful written to EEPROM\n", eeprom.VpdRomSize);
}

// The -c comparison: the verification extracts of both images must be
// buildable and equal.
bool extracts_equal(const Eeprom& eeprom) {
    static uint8_t eeprom_extract[mtutil::kVerifyExtractMax];
    static uint8_t file_extract[mtutil::kVerifyExtractMax];
    int32_t eeprom_count = 0, file_count = 0;
    if (mtutil::SetupDataForVerification(eeprom.VerifyBuffer, eeprom.VpdRomSize, eeprom_extract,
                                         &eeprom_count) != 0)
        return false;
    if (mtutil::SetupDataForVerification(eeprom.RawDataBuffer, eeprom.VpdRomSize, file_extract,
                                         &file_count) != 0)
        return false;
    return eeprom_count == file_count &&
           std::memcmp(eeprom_extract, file_extract, static_cast<size_t>(eeprom_count)) == 0;
}

}  // namespace

void ReadRawData(const Adapter& adapter, Eeprom& eeprom) {
    v_print("Reading EEPROM: .");
    progress::phase("reading", eeprom.VpdRomSize);
    std::memset(eeprom.RawDataBuffer, 0, sizeof eeprom.RawDataBuffer);
    Progress();
    eeprom.RawLen =
        vpdutil::VpdReadBlock(adapter, eeprom, eeprom.RawDataBuffer, 0, eeprom.VpdRomSize);
    Progress();
    if (eeprom.RawLen != eeprom.VpdRomSize) fail_step("Reading from EEPROM failed.\n", 17);
    mtutil::print_status(mtutil::Status::ok);
    v_print("  - %d Bytes successful read from EEPROM\n", eeprom.VpdRomSize);
}

void ProgRawData(const Adapter& adapter, Eeprom& eeprom) {
    v_print("Programming EEPROM: .");
    if (write_image(adapter, eeprom) != eeprom.VpdRomSize)
        fail_step("Writing to EEPROM failed.\n", 17);
    read_back_and_compare(adapter, eeprom, eeprom.RawLen);
}

// Programming that writes only what changes (-M alone, -P -u). The console
// lines are those of ProgRawData, dots included: the step's title, a dot
// after the writes (none needed or not), a dot after the read-back, the
// status, and the detail line with the EEPROM's size, which now holds the
// image. The read of -P -u belongs to the step and prints nothing; when it
// fails the step fails with "Reading from EEPROM failed." and nothing has
// been written. The comparison covers the whole EEPROM, not only RawLen
// bytes: behind a short file the EEPROM must hold the zeros that a full
// write would have written (and verified double word by double word).
void ProgChangedData(const Options& options, const Adapter& adapter, Eeprom& eeprom) {
    v_print("Programming EEPROM: .");
    if (options.opcode != kOverwriteMac) {
        progress::phase("reading", eeprom.VpdRomSize);
        std::memset(eeprom.VerifyBuffer, 0, sizeof eeprom.VerifyBuffer);
        if (vpdutil::VpdReadBlock(adapter, eeprom, eeprom.VerifyBuffer, 0, eeprom.VpdRomSize) !=
            eeprom.VpdRomSize)
            fail_step("Reading from EEPROM failed.\n", 17);
    }
    if (write_changes(adapter, eeprom) != eeprom.VpdRomSize)
        fail_step("Writing to EEPROM failed.\n", 17);
    read_back_and_compare(adapter, eeprom, eeprom.VpdRomSize);
}

void VerifyEEPROMData(const Options& options, const Adapter& adapter, Eeprom& eeprom) {
    std::memset(eeprom.VerifyBuffer, 0, sizeof eeprom.VerifyBuffer);
    ReadRawData(adapter, eeprom);
    std::memcpy(eeprom.VerifyBuffer, eeprom.RawDataBuffer, static_cast<size_t>(eeprom.VpdRomSize));
    ReadRawFile(options, eeprom);
    v_print("Verify EEPROM content against %-12s: .", options.RawFileName);
    mtutil::note_wide_field(options.RawFileName, kFileNameField);
    Progress();
    bool same = options.opcode == kCompareFile
                    ? extracts_equal(eeprom)
                    : std::memcmp(eeprom.VerifyBuffer, eeprom.RawDataBuffer,
                                  static_cast<size_t>(eeprom.VpdRomSize)) == 0;
    if (!same) fail_step("EEPROM Data Verify Error.\n", 17);
    Progress();
    mtutil::print_status(mtutil::Status::ok);
    v_print("  - %d Bytes successful verified\n", eeprom.VpdRomSize);
}

void erase_eeprom(const Options& options, const Adapter& adapter, Eeprom& eeprom) {
    std::memset(eeprom.RawDataBuffer, options.erase_data & 0xFF, sizeof eeprom.RawDataBuffer);
    eeprom.RawLen = eeprom.VpdRomSize;
    ProgRawData(adapter, eeprom);
    RunConfigLoader(adapter);
    interrupt::enter();
    set_test_control(adapter, regs::kTestWriteOpen);
    for (int i = 0; i < regs::kMacLength; ++i)
        mtlib::mtlib_out8(adapter.mtlib_handle, static_cast<uint16_t>(regs::kMacAddress1 + i), 0);
    set_test_control(adapter, regs::kTestWriteClose);
    interrupt::leave();
}

// --- Configuration loader restart --------------------------------------------
// The configuration loader restart: the controller reloads its configuration
// from the EEPROM; the PCI configuration registers that the reload clears are
// saved before and written back after it.
//
// The wait for the adapter to leave the reset that follows is the library's
// own end-of-reset poll, with its bound. When it runs out, the step fails with code 18 and the
// message "Adapter does not leave reset after configuration reload"; the EEPROM
// then holds the verified image, but the adapter needs a power cycle.
//
// A configuration write that the host refuses (a kernel driver that took the
// adapter during the run, a write the kernel failed) ends the step at once:
// "Configuration reload failed" with the library's text, under the library's
// code for a failed configuration access, 011, the code with which the open
// ends when configuration space cannot be reached. Nothing more is written to
// the adapter, neither the rest of the saved registers nor the reset pair nor
// the loader and test control registers: the EEPROM holds the verified image,
// and the adapter's configuration is as the reload and the writes before the
// refusal left it. The library's close then leaves out its reset, and the
// host puts back what it keeps for the run.

namespace {

using mtutil::mt_delay;

struct SavedConfig {
    uint16_t command = 0, reg4c = 0;
    uint32_t bar0 = 0, bar1 = 0, bar2 = 0;
};

SavedConfig save_config(const Adapter& adapter) {
    SavedConfig s;
    mtlib::mtlib_read_pci_cfg_word(adapter.mtlib_handle, regs::cfg::kCommand, &s.command);
    mtlib::mtlib_read_pci_cfg_dword(adapter.mtlib_handle, regs::cfg::kBar0, &s.bar0);
    mtlib::mtlib_read_pci_cfg_dword(adapter.mtlib_handle, regs::cfg::kBar1, &s.bar1);
    mtlib::mtlib_read_pci_cfg_dword(adapter.mtlib_handle, regs::cfg::kBar2, &s.bar2);
    mtlib::mtlib_read_pci_cfg_word(adapter.mtlib_handle, regs::cfg::kReg4C, &s.reg4c);
    return s;
}

// Ends the run at a refused configuration write (see above).
[[noreturn]] void refused(const Adapter& adapter, int rc) {
    fail_step(with_library_text(adapter.mtlib_handle, "Configuration reload failed"), rc);
}

void write_word(const Adapter& adapter, int offset, uint16_t value) {
    if (int rc = mtlib::mtlib_write_pci_cfg_word(adapter.mtlib_handle, offset, value))
        refused(adapter, rc);
}

void write_dword(const Adapter& adapter, int offset, uint32_t value) {
    if (int rc = mtlib::mtlib_write_pci_cfg_dword(adapter.mtlib_handle, offset, value))
        refused(adapter, rc);
}

// The BARs go back while the adapter decodes nothing, and the saved command
// (its decoding bits) comes last, as the kernel restores a function: a BAR is
// written in two 16-bit halves, and with decoding on the adapter would answer
// meanwhile at a half-written address (BAR0 briefly 0). The reload needs no
// other order: nothing reaches the register file until the command is back.
void restore_config(const Adapter& adapter, const SavedConfig& s) {
    constexpr uint16_t kDecoding = regs::cfg::kCommandIo | regs::cfg::kCommandMem;
    write_word(adapter, regs::cfg::kCommand, static_cast<uint16_t>(s.command & ~kDecoding));
    write_dword(adapter, regs::cfg::kBar0, s.bar0);
    write_dword(adapter, regs::cfg::kBar1, s.bar1);
    write_dword(adapter, regs::cfg::kBar2, s.bar2);
    write_word(adapter, regs::cfg::kCommand, s.command);
}

uint16_t loader_control(const Adapter& adapter) {
    return static_cast<uint16_t>(adapter.PciBase + regs::kLoaderControl);
}

}  // namespace

void RunConfigLoader(const Adapter& adapter) {
    interrupt::enter();  // BARs cleared by the reload, the reset pair, the windows
    v_print("Start config loader: .");
    progress::phase("loader");
    SavedConfig saved = save_config(adapter);
    set_test_control(adapter, regs::kTestWriteOpen);
    mtlib::mtlib_out16(adapter.mtlib_handle, loader_control(adapter), regs::kLoaderStart);
    mt_delay(200);
    Progress();
    write_word(adapter, regs::cfg::kReg4C, saved.reg4c);
    mt_delay(1);
    restore_config(adapter, saved);
    mt_delay(50);
    Progress();
    mtlib::mtlib_out8(adapter.mtlib_handle, regs::kReset, regs::kResetOn);
    mt_delay(50);
    mtlib::mtlib_out8(adapter.mtlib_handle, regs::kReset, regs::kResetOff);
    if (mtlib::mtlib_poll_out_of_reset(adapter.mtlib_handle) != 0) {
        set_test_control(adapter, regs::kTestWriteClose);
        fail_step("Adapter does not leave reset after configuration reload\n", 18);
    }
    set_test_control(adapter, regs::kTestWriteOpen);
    mtlib::mtlib_out16(adapter.mtlib_handle, loader_control(adapter), regs::kLoaderEnd);
    mt_delay(200);
    set_test_control(adapter, regs::kTestWriteClose);
    mtutil::print_status(mtutil::Status::ok);
    interrupt::leave();
}

}  // namespace tv::talvovpd
