// -G: the MAC addresses of the three register sets and the subsystem IDs, as
// the adapter shows them now, in "macaddr.txt" (five CR LF lines, 54 bytes).
//
// The old file is removed first, so a stale file never survives a failed run;
// the new one is written beside it and renamed into place once complete, so a
// failed write or close never leaves a partial file that looks complete.
#include <cstdio>

#include "app/file_replace.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"

namespace tv::talvovpd {
namespace {

using mtutil::v_print;

constexpr const char* outfilename = "macaddr.txt";

[[noreturn]] void fail(const char* message, int code) {
    v_print("%27s[failed]\n", "");
    Error(message, code);
}

// One address line: the six register bytes from `first`, "%02x" each.
bool write_address(std::FILE* out, uint16_t first) {
    for (uint16_t offset = first; offset < first + 6; ++offset) {
        uint8_t value = 0;
        mtlib::mtlib_in8(mtlib_handle, offset, &value);
        if (std::fprintf(out, "%02x", value) != 2) return false;
    }
    return true;
}

bool write_ids(std::FILE* out) {
    uint16_t svid = 0, sdid = 0;
    mtlib::mtlib_read_pci_cfg_word(mtlib_handle, 0x2C, &svid);
    mtlib::mtlib_read_pci_cfg_word(mtlib_handle, 0x2E, &sdid);
    return std::fprintf(out, "\r\n%04x\r\n%04x\r\n", svid, sdid) > 10;
}

}  // namespace

void GetMacAddress() {
    v_print("Read OEM Configuration: ...");
    std::remove(outfilename);
    FileReplace out(outfilename);
    if (out.stream() == nullptr) fail("Can't open output file", 50);
    bool ok = write_address(out.stream(), 0x100);
    ok = ok && std::fputs("\r\n", out.stream()) >= 0 && write_address(out.stream(), 0x108);
    ok = ok && std::fputs("\r\n", out.stream()) >= 0 && write_address(out.stream(), 0x110);
    ok = ok && write_ids(out.stream());
    if (!ok || !out.commit()) {
        out.abandon();
        fail("Can't write output file", 5);
    }
    v_print("%27s[ok]\n", "");
}

}  // namespace tv::talvovpd
