// RAW image files: the plain byte image of the EEPROM, byte n of the file
// being the EEPROM byte at address n.
//
// Reading stops with "Cannot open file" (50) also when the file cannot be
// read to its end (a read error is never taken for a short image). Writing
// goes to a temporary file beside the target that is renamed into place once
// every byte is written and the file is closed; a failed write or close
// (both count as write failures, code 5) leaves the earlier file of that name
// as it was and no partial file behind.
#include <cstdio>
#include <cstring>

#include "app/file_replace.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"

namespace tv::talvovpd {
namespace {

using mtutil::d_print;
using mtutil::v_print;

[[noreturn]] void fail(const char* message, int code) {
    v_print("%23s[failed]\n", "");
    Error(message, code);
}

}  // namespace

void ReadRawFile() {
    v_print("Open RAW file %-12s: ...", RawFileName);
    std::FILE* file = std::fopen(RawFileName, "rb");
    if (file == nullptr) fail("Cannot open file\n", 50);
    std::memset(RawDataBuffer, 0, sizeof RawDataBuffer);
    d_print("\n");
    int i = 0;
    for (int c; (c = std::fgetc(file)) != EOF; ++i) {
        if (i == kBufferSize || i == VpdRomSize) {
            std::fclose(file);
            fail("RAW file too long\n", 34);
        }
        RawDataBuffer[i] = static_cast<uint8_t>(c);
    }
    bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (read_error) fail("Cannot open file\n", 50);
    RawLen = i;
    v_print("%23s[ok]\n", "");
    v_print("  - %d Bytes read from file %s\n", RawLen, RawFileName);
}

void WriteRawFile() {
    v_print("Open RAW file %-12s: ...", RawFileName);
    FileReplace out(RawFileName);
    if (out.stream() == nullptr) fail("Cannot open file\n", 50);
    d_print("\n");
    bool ok = true;
    for (int i = 0; i < VpdRomSize && ok; ++i)
        ok = std::fputc(RawDataBuffer[i], out.stream()) != EOF;
    if (!ok || !out.commit()) {
        out.abandon();
        fail("Writing EEPROM data to raw file\n", 5);
    }
    v_print("%23s[ok]\n", "");
    v_print("  - %d Bytes written to file %s\n", VpdRomSize, RawFileName);
}

}  // namespace tv::talvovpd
