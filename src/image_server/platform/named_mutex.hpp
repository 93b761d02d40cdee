// Named mutexes of the desktop session: a name that exists while some process holds it, so that
// a second start of a program can tell that a first one runs. Nothing waits on them.
//
// On Linux a name is a lock file in the user's runtime folder ($XDG_RUNTIME_DIR, else /tmp),
// held with flock: the lock goes with the process however it ends, so a crash leaves nothing
// that blocks the next start. The session prefix "Local\" of a name stands for that folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "image_server/platform/unique_fd.hpp"

namespace image_server::platform {

class NamedMutex {
public:
    // Creates the name, or opens it when it exists, and holds it until the object goes.
    // `already_exists()` tells whether another process held it at that moment. A name that
    // cannot be created for any other reason counts as new and is not held.
    explicit NamedMutex(const std::string& name);
    NamedMutex(NamedMutex&&) noexcept = default;
    NamedMutex& operator=(NamedMutex&&) noexcept = default;

    bool already_exists() const { return already_exists_; }

    // The lock file that stands for `name`. `getenv` reads the environment (the process's when
    // none is given).
    static std::filesystem::path lock_file(
        const std::string& name,
        const std::function<std::optional<std::string>(const std::string&)>& getenv = {});

private:
    UniqueFd fd_;
    bool already_exists_ = false;
};

}  // namespace image_server::platform
