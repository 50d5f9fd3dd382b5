#include "image/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tv::image {
namespace {

constexpr mode_t kNewFileMode = 0666;  // before the umask, as fopen("w") creates files
constexpr mode_t kPermissionBits = 07777;
constexpr const char* kTempSuffix = ".tmp-XXXXXX";
constexpr const char* kAccessListName = "system.posix_acl_access";

// The file the name stands for: a symbolic link is followed, so the link
// stays and its target gets the new content.
std::string resolve(const char* target) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) return target;
    auto real = std::filesystem::weakly_canonical(target, ec);
    return ec ? std::string(target) : real.string();
}

bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool has_access_list(int fd) {
    return fgetxattr(fd, kAccessListName, nullptr, 0) >= 0;
}

// Gives the temporary file the owner, group and mode of the file it replaces,
// or for a new file the mode the umask leaves. False when that is not allowed.
bool take_over(int fd, const struct stat* old) {
    if (old == nullptr) {
        const mode_t mask = umask(0);
        umask(mask);
        return fchmod(fd, kNewFileMode & ~mask) == 0;
    }
    // The change of owner clears set-user-ID bits, so the mode comes after it.
    return fchown(fd, old->st_uid, old->st_gid) == 0 &&
           fchmod(fd, old->st_mode & kPermissionBits) == 0;
}

enum class Replace { done, failed, not_possible };

// Writes a temporary file beside `target` and renames it into place.
// not_possible: no temporary file with the right owner, group and mode could
// be made, or the rename was refused; nothing under the name has changed.
Replace replace(const std::string& target, const struct stat* old, const uint8_t* data,
                size_t size) {
    std::string temp = target + kTempSuffix;
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Replace::not_possible;
    if (!take_over(fd, old)) {
        close(fd);
        unlink(temp.c_str());
        return Replace::not_possible;
    }
    bool ok = write_all(fd, data, size) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(temp.c_str());
        return Replace::failed;
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return Replace::not_possible;
    }
    return Replace::done;
}

OutputStatus status_of(Replace r) {
    return r == Replace::done ? OutputStatus::ok : OutputStatus::failed;
}

// Truncates the open file and writes it; a failure leaves it empty.
OutputStatus write_in_place(int fd, const uint8_t* data, size_t size) {
    bool ok = ftruncate(fd, 0) == 0 && write_all(fd, data, size) && fsync(fd) == 0;
    if (!ok) {
        [[maybe_unused]] const int emptied = ftruncate(fd, 0);  // reported as failed either way
    }
    ok = close(fd) == 0 && ok;
    return ok ? OutputStatus::ok : OutputStatus::failed;
}

OutputStatus write_new(const std::string& target, const uint8_t* data, size_t size) {
    const Replace r = replace(target, nullptr, data, size);
    if (r != Replace::not_possible) return status_of(r);
    // No temporary file beside it (the name leaves no room for one, say):
    // the file is created and written directly, and removed again if that
    // fails.
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd < 0) return OutputStatus::cannot_open;
    const OutputStatus status = write_in_place(fd, data, size);
    if (status != OutputStatus::ok) unlink(target.c_str());
    return status;
}

OutputStatus write_existing(const std::string& target, const struct stat& old, const uint8_t* data,
                            size_t size) {
    // The open for writing decides whether the user may write the file.
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return OutputStatus::cannot_open;
    if (old.st_nlink == 1 && !has_access_list(fd)) {
        const Replace r = replace(target, &old, data, size);
        if (r != Replace::not_possible) {
            close(fd);
            return status_of(r);
        }
    }
    return write_in_place(fd, data, size);
}

OutputStatus write_special(const std::string& target, const uint8_t* data, size_t size) {
    const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return OutputStatus::cannot_open;
    bool ok = write_all(fd, data, size);
    ok = close(fd) == 0 && ok;
    return ok ? OutputStatus::ok : OutputStatus::failed;
}

}  // namespace

OutputStatus write_output_file(const char* path, const uint8_t* data, size_t size) {
    const std::string target = resolve(path);
    struct stat st;
    if (stat(target.c_str(), &st) != 0)
        return errno == ENOENT ? write_new(target, data, size) : OutputStatus::cannot_open;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;  // the reason a caller may report
        return OutputStatus::cannot_open;
    }
    if (!S_ISREG(st.st_mode)) return write_special(target, data, size);
    return write_existing(target, st, data, size);
}

}  // namespace tv::image
