// Named mutexes of the desktop session: a name that exists while some process holds it, so that
// a second start of a program can tell that a first one runs. Nothing waits on them.
//
// On Linux a name is a lock file held with flock: the lock goes with the process however it
// ends, so a crash leaves nothing that blocks the next start. A name's file is in the user's
// runtime folder (platform::user_runtime_folder, found from the user id alone, so that every
// start finds it whatever its environment), which the mutex holds while it lives; the session
// prefix "Local\" of a name stands for that folder. A mutex can also be a lock file of its own
// elsewhere, in a data folder for one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "image_server/platform/held_folder.hpp"
#include "image_server/platform/unique_fd.hpp"

namespace image_server::platform {

class NamedMutex {
public:
    // Creates the name, or opens it when it exists, and holds it until the object goes.
    // `already_exists()` tells whether another process held it at that moment. A name that
    // cannot be created for any other reason counts as new and is not held.
    explicit NamedMutex(const std::string& name);
    // The same with the lock file `lock_file` (its folder must exist).
    static NamedMutex at(const std::filesystem::path& lock_file);
    NamedMutex(NamedMutex&&) noexcept = default;
    NamedMutex& operator=(NamedMutex&&) noexcept = default;

    bool already_exists() const { return already_exists_; }

    // The lock file that stands for `name` in the user's runtime folder.
    static std::filesystem::path lock_file(const std::string& name);

private:
    NamedMutex() = default;
    void lock(const std::filesystem::path& file);

    // Declared first: let go of after the lock.
    std::unique_ptr<HeldFolder> folder_;
    UniqueFd fd_;
    bool already_exists_ = false;
};

}  // namespace image_server::platform
