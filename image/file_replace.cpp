#include "image/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tv::image {
namespace {

// New files get the mode fopen("w") would give them.
void set_default_mode(int fd) {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

// The file the name stands for: a symbolic link is followed, so the link
// stays and its target gets the new content.
std::string resolve(const std::string& target) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) return target;
    auto real = std::filesystem::weakly_canonical(target, ec);
    return ec ? target : real.string();
}

// Devices, pipes and the like cannot be replaced; they are written directly.
bool is_special(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

FileReplace::FileReplace(const char* target) : target_(resolve(target)) {
    if (is_special(target_)) {
        stream_ = std::fopen(target_.c_str(), "wb");
        return;
    }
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

FileReplace::~FileReplace() {
    abandon();
}

bool FileReplace::commit() {
    if (stream_ == nullptr) return false;
    bool direct = temp_.empty();
    bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_) &&
              (direct || fsync(fileno(stream_)) == 0);
    ok = (std::fclose(stream_) == 0) && ok;
    stream_ = nullptr;
    if (direct) return ok;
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

}  // namespace tv::image
