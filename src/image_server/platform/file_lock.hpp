// An exclusive, non-blocking lock held through a lock file. Any other open handle of the file,
// in this process or another, is refused the lock while it is held; the lock goes away with the
// handle, so a lock file left behind by a crash is harmless.
#pragma once

#include <filesystem>
#include <optional>

#include "image_server/platform/unique_fd.hpp"

namespace image_server::platform {

// flock(2), again whenever a signal interrupts it: 0, or -1 with errno set.
int flock_retrying(int fd, int operation);

// The name `path` still leads to the open file `fd`. flock locks the open file, not its name: a
// process that locks a file another has just deleted or replaced holds a lock nobody else sees.
bool still_named(int fd, const std::filesystem::path& path);

class FileLock {
public:
    // Takes the lock on `path` without waiting, creating the file (mode 0644) when missing.
    // Gives none when the lock is held by another handle. A file that cannot be opened or
    // locked for any other reason fails with the file system's error.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    // Deletes the lock file and frees the lock. Errors are ignored; a second call does nothing.
    void release() noexcept;

private:
    FileLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace image_server::platform
