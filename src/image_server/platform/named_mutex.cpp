#include "image_server/platform/named_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "image_server/platform/file_lock.hpp"

namespace image_server::platform {

namespace {

constexpr std::string_view SESSION_PREFIX = "Local\\";

std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::filesystem::path NamedMutex::lock_file(
    const std::string& name,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
    auto runtime = (getenv ? getenv : process_env)("XDG_RUNTIME_DIR");
    std::filesystem::path folder =
        runtime && !runtime->empty() && std::filesystem::path(*runtime).is_absolute()
            ? std::filesystem::path(*runtime)
            : std::filesystem::path("/tmp");
    std::string file = name;
    if (file.starts_with(SESSION_PREFIX)) file.erase(0, SESSION_PREFIX.size());
    return folder / file;
}

NamedMutex::NamedMutex(const std::string& name) {
    const std::filesystem::path path = lock_file(name);
    // Read-only is enough for flock, and never changes a file that someone else planted under
    // the name; a link planted there is not followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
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
