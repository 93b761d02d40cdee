#include "image_server/platform/named_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "image_server/platform/file_lock.hpp"

namespace image_server::platform {

namespace {

constexpr std::string_view SESSION_PREFIX = "Local\\";

std::string file_name(const std::string& name) {
    std::string file = name;
    if (file.starts_with(SESSION_PREFIX)) file.erase(0, SESSION_PREFIX.size());
    return file;
}

}  // namespace

std::filesystem::path NamedMutex::lock_file(const std::string& name) {
    return user_runtime_folder() / file_name(name);
}

NamedMutex::NamedMutex(const std::string& name) {
    // The folder is held while the name is: its last holder deletes it with the lock files in it,
    // and no one deletes it while a lock in it is held.
    auto folder = std::make_unique<HeldFolder>(user_runtime_folder());
    if (!folder->held()) return;
    folder_ = std::move(folder);
    lock(folder_->path() / file_name(name));
    if (!fd_) folder_.reset();
}

NamedMutex NamedMutex::at(const std::filesystem::path& lock_file) {
    NamedMutex mutex;
    mutex.lock(lock_file);
    return mutex;
}

void NamedMutex::lock(const std::filesystem::path& file) {
    // Read-only is enough for flock, and never changes a file that someone else planted under
    // the name; a link planted there is not followed.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        already_exists_ = errno == EWOULDBLOCK;
        return;
    }
    // The file stays in place after use: deleting it could let two later starts lock two
    // different files of the same name.
    fd_ = std::move(fd);
}

}  // namespace image_server::platform
