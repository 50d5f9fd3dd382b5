/*
 * Moves a whole EEPROM image between a file and memory and reports the outcome as a RawFileStatus.
 * Reading is done here byte by byte, while writing is left to write_output_file, whose result is
 * mapped to the same status type.
 */
#include "image/raw_file.h"

#include <cstdio>
#include <cstring>

#include "image/output_file.h"

namespace tv::image {

RawFileStatus read_raw_file(const char* path, uint8_t* buffer, int32_t capacity, int32_t limit,
                            int32_t* length) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return RawFileStatus::cannot_open;
    std::memset(buffer, 0, static_cast<size_t>(capacity));
    int32_t i = 0;
    for (int c; (c = std::fgetc(file)) != EOF; ++i) {
        // Tested only once a further byte has arrived, so with a limit of 4 a file of 4 bytes ends
        // normally and a fifth byte makes it too long.
        if (i == capacity || i == limit) {
            std::fclose(file);
            return RawFileStatus::too_long;
        }
        buffer[i] = static_cast<uint8_t>(c);
    }
    // fgetc gives EOF for a read error as well as for the end of the file; only ferror tells them
    // apart, and it must be asked before the stream is closed.
    const bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (read_error) return RawFileStatus::failed;
    *length = i;
    return RawFileStatus::ok;
}

RawFileStatus write_raw_file(const char* path, const uint8_t* data, int32_t length) {
    switch (write_output_file(path, data, static_cast<size_t>(length))) {
        case OutputStatus::ok:
            return RawFileStatus::ok;
        case OutputStatus::cannot_open:
            return RawFileStatus::cannot_open;
        case OutputStatus::failed:
            break;
    }
    return RawFileStatus::failed;
}

}  // namespace tv::image
