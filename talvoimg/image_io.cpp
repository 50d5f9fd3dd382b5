/*
 * Reads a whole image into memory byte by byte, from a file or standard input, and either returns
 * all of it or throws.
 */
#include "talvoimg/image_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tv::talvoimg {

namespace {
// Takes the place of fclose as the deleter, so stdin stays open for the process.
int keep_open(std::FILE*) {
    return 0;
}
}  // namespace

Bytes read_image(const std::string& path) {
    const bool standard_input = path == "-";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        standard_input ? stdin : std::fopen(path.c_str(), "rb"),
        standard_input ? keep_open : std::fclose);
    if (!file) throw ImageIoError(path + ": cannot open: " + std::strerror(errno));
    Bytes bytes;
    for (int c; (c = std::fgetc(file.get())) != EOF;) {
        // Tested before the append: exactly 65536 bytes pass, and one more throws.
        if (static_cast<long>(bytes.size()) == kReadLimit)
            throw ImageIoError(path + ": larger than " + std::to_string(kReadLimit) +
                               " bytes, not an EEPROM image");
        bytes.push_back(static_cast<uint8_t>(c));
    }
    // fgetc returns EOF for the end of the file and for an error alike; ferror tells them apart.
    if (std::ferror(file.get()))
        throw ImageIoError(path + ": cannot read: " + std::strerror(errno));
    return bytes;
}

}  // namespace tv::talvoimg
