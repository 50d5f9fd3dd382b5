// MAC address text, address increment, the MAC records and the VPD patch.
#include "image/patch.h"

#include <cstdio>
#include <cstring>

namespace tv::image {

namespace {

constexpr int kIncrementedBytes = 3;  // the last three bytes form the board's number
constexpr int kMacTextRoom = 16;      // the tool keeps the -M text in 16 bytes

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_white_space(char c) {
    return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr;
}

// Bytes 3, 4 and 5 of the address as 6 upper-case hex characters.
void write_serial_tail(uint8_t* tail, const uint8_t* address) {
    char text[kSnTailLength + 1];
    std::snprintf(text, sizeof text, "%02X%02X%02X", address[3], address[4], address[5]);
    std::memcpy(tail, text, kSnTailLength);
}

void patch_record(uint8_t* slot, const uint8_t* address, int part) {
    if (part == 0) {
        std::memcpy(slot + 4, address, 4);
    } else {
        slot[4] = address[4];
        slot[5] = address[5];
        slot[6] = 0x00;
        slot[7] = 0x00;
    }
}

}  // namespace

int ParseHexString(const char* text, uint8_t* bytes, int digits) {
    if (digits < 0) return -1;
    uint8_t acc = 0;
    for (int i = 0; i < digits; ++i) {
        const int value = hex_value(text[i]);  // the terminating zero stops here
        if (value < 0) return -1;
        acc = static_cast<uint8_t>(acc << 4 | value);
        if (i % 2 == 1) {
            bytes[i / 2] = acc;
            acc = 0;
        }
    }
    for (const char* p = text + digits; *p != '\0'; ++p)
        if (!is_white_space(*p)) return -2;
    return 0;
}

int IncMacAddress(uint8_t* address) {
    for (int i = kMacLength - 1; i >= kMacLength - kIncrementedBytes; --i) {
        if (address[i] != 0xFF) {
            ++address[i];
            for (int j = i + 1; j < kMacLength; ++j) address[j] = 0;
            return 0;
        }
    }
    return -1;
}

Fault parse_base_address(const char* text, size_t room, uint8_t* base) {
    if (std::memchr(text, '\0', room) == nullptr) return kMacWrongFormat;
    switch (ParseHexString(text, base, 2 * kMacLength)) {
        case -1:
            return kMacIllegalHex;
        case -2:
            return kMacEndOfLine;
        default:
            return {};
    }
}

Fault derive_addresses(MacSet mac, int ports) {
    for (int i = 1; i < kMacCount; ++i) {
        std::memcpy(mac[i], mac[i - 1], kMacLength);
        if (ports > 1 && IncMacAddress(mac[i]) != 0) return kMacRangeEnd;
    }
    return {};
}

void patch_mac_records(uint8_t* image, int32_t length, int32_t capacity, const MacSet mac) {
    for (int32_t off = 0; off < length && off + kRecordSize <= capacity; off += kRecordSize) {
        uint8_t* slot = image + off;
        if (slot[0] != kRecordMarker) continue;
        const MacRecord* record = find_mac_record(record_address(slot));
        if (record) patch_record(slot, mac[record->mac], record->part);
    }
}

VpdPatch patch_vpd(uint8_t* image, const uint8_t* address) {
    if (!has_vpd(image)) return {VpdPatchStatus::none, {}, 0};
    const KeySearch sn = find_vpd_key(image, "SN");
    if (sn.fault) return {VpdPatchStatus::malformed, sn.fault, 0};
    if (sn.offset < 0) return {VpdPatchStatus::ok, {}, 0};
    if (image[sn.offset + 2] != kSnDataLength) return {VpdPatchStatus::failed, kSnWrongLength, 0};
    if (!sn_tail_in_area(sn.offset)) return {VpdPatchStatus::failed, kVpdLengthError, 0};
    write_serial_tail(image + sn.offset + kSnTailStart, address);
    const KeySearch rv = find_vpd_key(image, "RV");
    if (rv.fault) return {VpdPatchStatus::malformed, rv.fault, 1};
    if (rv.offset < 0) return {VpdPatchStatus::failed, kRvNotFound, 1};
    if (!rv_checksum_in_area(image, rv.offset)) return {VpdPatchStatus::failed, kVpdLengthError, 1};
    image[rv.offset + 3] = vpd_checksum(image, rv.offset + 3);
    return {VpdPatchStatus::ok, {}, 2};
}

BoardPatch patch_board(uint8_t* buffer, int32_t size, std::string_view mac, int ports) {
    char text[kMacTextRoom] = {};
    if (mac.size() >= sizeof text) return {kMacWrongFormat, {}};
    mac.copy(text, mac.size());
    MacSet addresses;
    if (Fault f = parse_base_address(text, sizeof text, addresses[0])) return {f, {}};
    if (Fault f = derive_addresses(addresses, ports)) return {f, {}};
    patch_mac_records(buffer, size, kImageSizeMax, addresses);
    return {{}, patch_vpd(buffer, addresses[0])};
}

}  // namespace tv::image
