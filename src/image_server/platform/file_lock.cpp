#include "image_server/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace image_server::platform {

int flock_retrying(int fd, int operation) {
    int locked;
    do locked = ::flock(fd, operation);
    while (locked != 0 && errno == EINTR);
    return locked;
}

bool still_named(int fd, const std::filesystem::path& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// flock locks the open file, not the name. A holder deletes the lock file when it is done, so a
// second downloader may have opened the old file just before and lock it just after: it would
// then hold a lock that nobody else sees. Checking after locking that the name still leads to the
// locked file closes that gap: otherwise the open is tried again on whatever the name holds now.
std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    for (int tries = 0; tries < 100; ++tries) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd)
            throw std::filesystem::filesystem_error("cannot open the lock file", path,
                                                    std::error_code(errno, std::system_category()));
        if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            // Only EWOULDBLOCK says that another handle holds the lock; anything else (no lock
            // records left, a file system that refuses locks) is a failure of its own.
            if (errno == EWOULDBLOCK) return std::nullopt;
            throw std::filesystem::filesystem_error("cannot lock the lock file", path,
                                                    std::error_code(errno, std::system_category()));
        }
        if (still_named(fd.get(), path)) return FileLock(path, std::move(fd));
        // The name was deleted or replaced meanwhile: try again on what it holds now.
    }
    return std::nullopt;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void FileLock::release() noexcept {
    if (!fd_) return;
    // Delete while still holding the lock, and only the file that is ours.
    if (still_named(fd_.get(), path_)) ::unlink(path_.c_str());
    fd_.reset();
}

}  // namespace image_server::platform
