// The image steps of the commands: RAW file in and out, the MAC patch of the
// image in RawDataBuffer, and -G's MAC text file. The image work itself is
// the image library's; these steps report it on the console and turn its
// faults into the tool's errors.
//
// Reading stops with "Cannot open file" (50) also when the file cannot be
// read to its end (a read error is never taken for a short image). Writing
// keeps the meaning of an open for writing (image/output_file.h): a file the
// user may not write, a folder, or a name the system does not allow is
// refused with code 50 and left as it is; an existing file keeps its mode,
// owner, group and links. Where it can, the new content goes to a temporary
// file renamed into place once complete, so a failed write or close (both
// count as write failures, code 5) leaves the earlier file as it was and no
// partial file; where it cannot, the file is written in place and a failed
// write leaves it empty. A file name longer than RawFileName holds is longer
// than any the system allows: it ends the step with code 50 too.
//
// The MAC patch walks the whole image in 8-byte steps, not only the record
// runs of the configuration areas, and never goes past the 2048-byte buffer
// even if RawLen claims more. A -M text that is not zero-terminated inside
// mac_addr counts as wrongly formatted (code 1) instead of being read past
// the buffer.
//
// -G writes the MAC addresses of the three register sets and the subsystem
// IDs, as the adapter shows them now, in "macaddr.txt" (five CR LF lines, 54
// bytes). The text is prepared before the file is touched. An old file of
// that name is removed first, so a stale file never survives a failed run; a
// folder of that name is never removed (code 50). Where the old file cannot
// be removed (a folder the user may not write) but may be written, it is
// written in place.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/mtutil.h"
#include "app/progress.h"
#include "app/talvovpd.h"
#include "image/output_file.h"
#include "image/patch.h"
#include "image/raw_file.h"
#include "mtlib/talvo_regs.h"

namespace tv::talvovpd {
namespace {

using image::RawFileStatus;
using mtutil::d_print;
using mtutil::v_print;

constexpr const char* outfilename = "macaddr.txt";

[[noreturn]] void fail_patch(const image::Fault& fault) {
    fail_step(fault.text, fault.code);
}

// "Open RAW file <name>: ..."
void raw_file_title(const Options& options) {
    v_print("Open RAW file %-12s: ...", options.RawFileName);
    progress::phase("image");
    mtutil::note_wide_field(options.RawFileName, kFileNameField);
}

constexpr uint16_t kMacRegisterSets[] = {regs::kMacAddress1, regs::kMacAddress2,
                                         regs::kMacAddress3};

// The MAC text: one line per register set (six "%02x" bytes), then the SVID
// and the SDID ("%04x"), each line ended by CR LF.
std::string mac_text(const Adapter& adapter) {
    std::string text;
    char part[16];
    for (uint16_t first : kMacRegisterSets) {
        for (uint16_t offset = first; offset < first + regs::kMacLength; ++offset) {
            uint8_t value = 0;
            mtlib::mtlib_in8(adapter.mtlib_handle, offset, &value);
            std::snprintf(part, sizeof part, "%02x", value);
            text += part;
        }
        text += "\r\n";
    }
    uint16_t svid = 0, sdid = 0;
    mtlib::mtlib_read_pci_cfg_word(adapter.mtlib_handle, regs::cfg::kSubVendorId, &svid);
    mtlib::mtlib_read_pci_cfg_word(adapter.mtlib_handle, regs::cfg::kSubDeviceId, &sdid);
    std::snprintf(part, sizeof part, "%04x\r\n%04x\r\n", svid, sdid);
    return text + part;
}

}  // namespace

void ReadRawFile(const Options& options, Eeprom& eeprom) {
    raw_file_title(options);
    if (options.RawFileNameTooLong) fail_step("Cannot open file\n", 50);
    int32_t length = 0;
    RawFileStatus status = image::read_raw_file(options.RawFileName, eeprom.RawDataBuffer,
                                                kBufferSize, eeprom.VpdRomSize, &length);
    if (status == RawFileStatus::cannot_open) fail_step("Cannot open file\n", 50);
    d_print("\n");
    if (status == RawFileStatus::too_long) fail_step("RAW file too long\n", 34);
    if (status != RawFileStatus::ok) fail_step("Cannot open file\n", 50);
    eeprom.RawLen = length;
    mtutil::print_status(mtutil::Status::ok);
    v_print("  - %d Bytes read from file %s\n", eeprom.RawLen, options.RawFileName);
}

void WriteRawFile(const Options& options, const Eeprom& eeprom) {
    raw_file_title(options);
    if (options.RawFileNameTooLong) fail_step("Cannot open file\n", 50);
    RawFileStatus status =
        image::write_raw_file(options.RawFileName, eeprom.RawDataBuffer, eeprom.VpdRomSize);
    if (status == RawFileStatus::cannot_open) fail_step("Cannot open file\n", 50);
    d_print("\n");
    if (status != RawFileStatus::ok) fail_step("Writing EEPROM data to raw file\n", 5);
    mtutil::print_status(mtutil::Status::ok);
    v_print("  - %d Bytes written to file %s\n", eeprom.VpdRomSize, options.RawFileName);
}

// patch_board works on a buffer of the largest image size.
static_assert(kBufferSize == image::kImageSizeMax);

void PatchMacAddress(const Options& options, const Adapter& adapter, Eeprom& eeprom) {
    v_print("Patch MAC address: ");
    progress::phase("image");
    if (options.mac_addr_ok == 0) fail_patch(image::kMacWrongFormat);
    const image::BoardPatch patch = image::patch_board(
        eeprom.RawDataBuffer, eeprom.RawLen,
        {options.mac_addr, strnlen(options.mac_addr, sizeof options.mac_addr)}, adapter.mac_num);
    if (patch.mac) fail_patch(patch.mac);
    mtutil::print_status(mtutil::Status::ok);
    mtutil::ReportVpdPatch(patch.vpd);
}

void GetMacAddress(const Adapter& adapter) {
    v_print("Read OEM Configuration: ...");
    const std::string text = mac_text(adapter);
    unlink(outfilename);  // a file, or a link; a folder of that name stays
    switch (image::write_output_file(outfilename, reinterpret_cast<const uint8_t*>(text.data()),
                                     text.size())) {
        case image::OutputStatus::cannot_open:
            fail_step("Can't open output file", 50);
        case image::OutputStatus::failed:
            fail_step("Can't write output file", 5);
        case image::OutputStatus::ok:
            break;
    }
    mtutil::print_status(mtutil::Status::ok);
}

}  // namespace tv::talvovpd
