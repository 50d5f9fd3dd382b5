// MAC address text, address increment, and the VPD patch that gives an image
// the serial-number tail of its MAC address and a new RV checksum.
//
// The VPD patch keeps its status word in column 55: the blanks before it
// shrink by one for each progress dot already printed. An RV record whose
// length byte is 0 holds no checksum byte; rather than writing the checksum
// over the byte behind the record, the patch fails with "VPD length error"
// (67), like other malformed VPD.
#include <cstdio>
#include <cstring>

#include "app/mtutil.h"

namespace tv::mtutil {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsWhiteSpace(char c) {
    return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr;
}

// Bytes 3, 4 and 5 of the address as 6 upper-case hex characters.
void WriteSerialTail(uint8_t* tail, const uint8_t* address) {
    char text[kSnTailLength + 1];
    std::snprintf(text, sizeof text, "%02X%02X%02X", address[3], address[4], address[5]);
    std::memcpy(tail, text, kSnTailLength);
}

// Two's complement of the 8-bit sum of image bytes 0 .. end - 1.
uint8_t VpdChecksum(const uint8_t* image, int end) {
    unsigned sum = 0;
    for (int i = 0; i < end; ++i) sum += image[i];
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace

int ParseHexString(const char* text, uint8_t* bytes, int digits) {
    if (digits < 0) return -1;
    uint8_t acc = 0;
    for (int i = 0; i < digits; ++i) {
        const int value = HexValue(text[i]);  // the terminating zero stops here
        if (value < 0) return -1;
        acc = static_cast<uint8_t>(acc << 4 | value);
        if (i % 2 == 1) {
            bytes[i / 2] = acc;
            acc = 0;
        }
    }
    for (const char* p = text + digits; *p != '\0'; ++p)
        if (!IsWhiteSpace(*p)) return -2;
    return 0;
}

int IncMacAddress(uint8_t* address) {
    for (int i = 5; i >= 3; --i) {
        if (address[i] != 0xFF) {
            ++address[i];
            for (int j = i + 1; j <= 5; ++j) address[j] = 0;
            return 0;
        }
    }
    return -1;
}

void PatchTheVpd(uint8_t* image, const uint8_t* address) {
    v_print("VPD Data: .");
    if (!HasVpd(image)) {
        v_print("                                           [none]\n");
        return;
    }
    const int sn = FindVpdKey(image, "SN");
    if (sn < 0) {
        v_print("                                           [ok]\n");
        return;
    }
    if (image[sn + 2] != kSnDataLength) {
        v_print("                                           [failed]\n");
        Error("SN has incorrect length in VPD", 68);
    }
    Progress();
    WriteSerialTail(image + sn + kSnTailStart, address);
    const int rv = FindVpdKey(image, "RV");
    if (rv < 0 || image[rv + 2] == 0) {
        v_print("                                          [failed]\n");
        Error(rv < 0 ? "RV not found in VPD" : "VPD length error", 67);
    }
    Progress();
    image[rv + 3] = VpdChecksum(image, rv + 3);
    v_print("                                         [ok]\n");
}

}  // namespace tv::mtutil
