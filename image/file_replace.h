// Writing a file so that it is either complete or not there: the content goes
// to a temporary file beside the target, which is renamed into place only
// after every write and the close succeeded. A failed write never leaves a
// partial file under the target's name, and an earlier file of that name
// survives a failed write. A name that is a symbolic link updates the link's
// target (the link stays); a device or pipe is written directly.
#pragma once

#include <cstdio>
#include <string>

namespace tv::image {

class FileReplace {
public:
    explicit FileReplace(const char* target);
    ~FileReplace();  // removes the temporary file unless commit() succeeded
    FileReplace(const FileReplace&) = delete;
    FileReplace& operator=(const FileReplace&) = delete;

    // The stream to write to, or null when the temporary file could not be
    // created (the target's folder is missing or not writable).
    std::FILE* stream() const { return stream_; }
    // Flushes, closes and renames into place. False on any failure (the
    // temporary file is then removed).
    bool commit();
    // Closes and removes the temporary file.
    void abandon();

private:
    std::string target_;
    std::string temp_;
    std::FILE* stream_ = nullptr;
};

}  // namespace tv::image
