#include "image_server/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace image_server::platform {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// flock locks the open file, not the name. A holder deletes the lock file when it is done, so a
// second downloader may have opened the old file just before and lock it just after: it would
// then hold a lock that nobody else sees. Checking after locking that the name still leads to the
// locked file closes that gap: otherwise the open is tried again on whatever the name holds now.
std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    for (int tries = 0; tries < 100; ++tries) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::filesystem::filesystem_error("cannot open the lock file", path,
                                                    std::error_code(errno, std::system_category()));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        struct stat locked {};
        struct stat named {};
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
            same_file(locked, named))
            return FileLock(path, fd);
        ::close(fd);  // the name was deleted or replaced meanwhile
    }
    return std::nullopt;
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileLock::release() noexcept {
    if (fd_ < 0) return;
    // Delete while still holding the lock, and only the file that is ours.
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd_, &locked) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        same_file(locked, named))
        ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace image_server::platform
