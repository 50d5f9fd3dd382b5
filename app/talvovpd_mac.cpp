// The MAC patch step: derives the adapter's MAC addresses from the -M text,
// writes them into every MAC record of the image in RawDataBuffer and hands
// over to the VPD patch (serial-number tail and checksum).
//
// The walk covers the whole image in 8-byte steps, not only the record runs
// of the configuration areas, and never goes past the 2048-byte buffer even
// if RawLen claims more. A -M text that is not zero-terminated inside
// mac_addr counts as wrongly formatted (code 1) instead of being read past
// the buffer.
#include <algorithm>
#include <cstring>

#include "app/mtutil.h"
#include "app/talvovpd.h"

namespace tv::talvovpd {

namespace {

constexpr int kMacLength = 6;
constexpr int kMacCount = 3;
using MacSet = uint8_t[kMacCount][kMacLength];

[[noreturn]] void Fail(const char* message, int code) {
    mtutil::v_print("                                   [failed]\n");
    Error(message, code);
}

void ParseBaseAddress(uint8_t* base) {
    if (mac_addr_ok == 0 || std::memchr(mac_addr, '\0', sizeof mac_addr) == nullptr)
        Fail("MAC address hast wrong format.\n", 1);
    switch (mtutil::ParseHexString(mac_addr, base, 2 * kMacLength)) {
        case -1:
            Fail("Illegal hex character or line too short\n", 4);
        case -2:
            Fail("End of line expected\n", 4);
        default:
            break;
    }
}

// One port: all three addresses are the base; two ports: each one is the
// previous one incremented.
void DeriveAddresses(MacSet mac) {
    for (int i = 1; i < kMacCount; ++i) {
        std::memcpy(mac[i], mac[i - 1], kMacLength);
        if (mac_num > 1 && mtutil::IncMacAddress(mac[i]) != 0)
            Fail("MAC address increment failed. End of address range\n", 63);
    }
}

void PatchRecord(uint8_t* slot, const uint8_t* address, int part) {
    if (part == 0) {
        std::memcpy(slot + 4, address, 4);
    } else {
        slot[4] = address[4];
        slot[5] = address[5];
        slot[6] = 0x00;
        slot[7] = 0x00;
    }
}

void PatchRecords(const MacSet mac) {
    const int32_t end = std::min<int32_t>(RawLen, kBufferSize);
    for (int32_t off = 0; off < end; off += mtutil::kRecordSize) {
        uint8_t* slot = RawDataBuffer + off;
        if (slot[0] != mtutil::kRecordMarker) continue;
        const mtutil::MacRecord* record = mtutil::FindMacRecord(mtutil::RecordAddress(slot));
        if (record) PatchRecord(slot, mac[record->mac], record->part);
    }
}

}  // namespace

void PatchMacAddress() {
    mtutil::v_print("Patch MAC address: ");
    MacSet mac;
    ParseBaseAddress(mac[0]);
    DeriveAddresses(mac);
    PatchRecords(mac);
    mtutil::v_print("                                   [ok]\n");
    mtutil::PatchTheVpd(RawDataBuffer, mac[0]);
}

}  // namespace tv::talvovpd
