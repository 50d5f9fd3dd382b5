// The image as the tool sees it: its VPD keyword search (with where it
// failed), its verification extract and the places of its MAC records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "talvoimg/decode.h"

namespace tv::talvoimg {

// Result of the tool's keyword search. `code` is 0 when the search ended
// normally (offset -1: not found), else 67 with the tool's text and the
// offset where the scan met the fault.
struct KeySearch {
    long offset = -1;
    int code = 0;
    std::string error;
    long error_offset = -1;
};
KeySearch find_vpd_key(const Bytes& buffer, const char* keyword);

// True when the tool finds a VPD in the image (presence test).
bool has_vpd(const Bytes& buffer);

// The verification extract of the first `length` bytes of `buffer` (the
// tool's buffer: at least 2048 bytes, zero behind the image). False when the
// image is not verifiable or its VPD is malformed.
bool verification_extract(const Bytes& buffer, long length, Bytes& extract);
// The same, with how -c ends on it: 0 when the extract is built, 67 for a
// malformed VPD, 17 for an image that cannot be compared that way.
int extract_ending(const Bytes& buffer, long length, Bytes& extract);

// Offsets of the slots the MAC patch rewrites: every 8-byte slot below
// `length` with the record marker and a MAC register address.
std::vector<long> mac_record_slots(const Bytes& buffer, long length);

// The tool's view of a file: its bytes in a buffer of at least the largest
// EEPROM size, zero behind them.
Bytes tool_buffer(const Bytes& image);

}  // namespace tv::talvoimg
