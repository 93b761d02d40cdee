#include "image_server/platform/held_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "image_server/platform/file_lock.hpp"

namespace image_server::platform {

namespace {

bool is_private(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Deletes everything in the held folder, the folders that killed programs left in it included.
// Never fails.
void empty(const std::filesystem::path& folder, int fd) noexcept {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (::unlinkat(fd, it->path().filename().c_str(), 0) != 0 && errno == EISDIR) {
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

}  // namespace

bool is_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && is_private(st);
}

HeldFolder::HeldFolder(const std::filesystem::path& folder) {
    for (int tries = 0; tries < 100; ++tries) {
        ::mkdir(folder.c_str(), 0700);
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Gone between the making and the opening: the last holder deleted it. Make it again.
        if (!fd && errno == ENOENT) continue;
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !is_private(st)) return;
        if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) == 0) empty(folder, fd.get());
        flock_retrying(fd.get(), LOCK_SH);
        if (still_named(fd.get(), folder)) {
            path_ = folder;
            fd_ = std::move(fd);
            return;
        }
        // The last holder deleted it meanwhile: make it again.
    }
}

void HeldFolder::release() noexcept {
    if (!fd_) return;
    if (flock_retrying(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        empty(path_, fd_.get());
        ::rmdir(path_.c_str());
    }
    fd_.reset();
}

std::filesystem::path user_runtime_folder(const std::filesystem::path& run_user,
                                          const std::filesystem::path& temp) {
    const std::string uid = std::to_string(::getuid());
    if (is_private_folder(run_user / uid)) return run_user / uid / "image-server";
    return temp / ("image-server-" + uid);
}

std::filesystem::path user_runtime_folder() {
#ifdef IMAGE_SERVER_TEST_SEAMS
    // Tests stand a folder of theirs for "/", to meet a runtime folder that cannot be had.
    if (const char* places = std::getenv("IMAGE_SERVER_TEST_RUNTIME_PLACES"); places && *places)
        return user_runtime_folder(std::filesystem::path(places) / "run/user", std::filesystem::path(places) / "tmp");
#endif
    return user_runtime_folder("/run/user", "/tmp");
}

RuntimeFolder::RuntimeFolder(const std::string& name) {
    base_.emplace(user_runtime_folder());
    if (base_->held()) folder_.emplace(base_->path() / name);
    if (!held()) release();
}

void RuntimeFolder::release() noexcept {
    folder_.reset();
    base_.reset();
}

}  // namespace image_server::platform
