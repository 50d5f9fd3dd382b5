// RAW image files: the plain byte image of the EEPROM, byte n of the file
// being the EEPROM byte at address n.
#pragma once

#include <cstdint>

namespace tv::image {

enum class RawFileStatus {
    ok,
    cannot_open,  // not opened; on writing: refused and the file left as it was
    too_long,     // read: more bytes than the limit
    failed,       // read: a read error; write: a write or the close failed
};

// Reads `path` into `buffer`, which is first cleared to `capacity` bytes once
// the file is open. A file of more than `limit` bytes (or of more than
// `capacity`) is too long. *length is set only on success. A read error is
// never taken for a short image.
RawFileStatus read_raw_file(const char* path, uint8_t* buffer, int32_t capacity, int32_t limit,
                            int32_t* length);

// Writes `length` bytes as the whole content of `path`, with the meaning of
// an open for writing made safe against a failed write (image/output_file.h).
RawFileStatus write_raw_file(const char* path, const uint8_t* data, int32_t length);

}  // namespace tv::image
