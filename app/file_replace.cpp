/*
 * Collects new content in a temporary file beside the target and renames it over the target on
 * commit, so a failure leaves the old file untouched. Without a successful commit, the destructor
 * removes the temporary file.
 */
#include "app/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tv {
namespace {

// New files get the mode fopen("w") would give them.
void set_default_mode(int fd) {
    // The mask can only be read by setting it, so it is put back at once; a mask of 022 gives mode
    // 0644.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

}  // namespace

FileReplace::FileReplace(const char* target) : target_(target) {
    temp_ = target_ + ".tmp-XXXXXX";
    int fd = mkstemp(temp_.data());
    if (fd < 0) {
        temp_.clear();
        return;
    }
    set_default_mode(fd);
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
        close(fd);
        unlink(temp_.c_str());
        temp_.clear();
    }
}

FileReplace::~FileReplace() { abandon(); }

bool FileReplace::commit() {
    if (stream_ == nullptr) return false;
    // The data must reach the disk before the rename makes it visible under the target's name.
    bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_) && fsync(fileno(stream_)) == 0;
    ok = (std::fclose(stream_) == 0) && ok;
    stream_ = nullptr;
    if (ok && std::rename(temp_.c_str(), target_.c_str()) == 0) {
        temp_.clear();
        return true;
    }
    unlink(temp_.c_str());
    temp_.clear();
    return false;
}

void FileReplace::abandon() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace tv
