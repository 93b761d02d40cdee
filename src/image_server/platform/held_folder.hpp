// A private folder that several processes hold at once and the last one empties: what is put in
// it lives exactly as long as some process holds it, however the others end.
//
// On Linux the hold is a shared flock on the open folder. Letting go tries for the exclusive
// lock: only the last holder gets it, and deletes the folder with everything in it while it has
// it. A process that opened the folder just before that waits for its shared lock, then finds
// the name gone or leading elsewhere, and makes the folder again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "image_server/platform/unique_fd.hpp"

namespace image_server::platform {

// A folder of this user's own that no one else may enter; a link is not followed.
bool is_private_folder(const std::filesystem::path& folder);

class HeldFolder {
public:
    // Makes `folder` (mode 0700) when missing and holds it. Not held when it cannot be made or
    // opened, or is not private (is_private_folder). A holder that finds itself alone empties
    // the folder first: what is there was left by a process that did not let go in order.
    explicit HeldFolder(const std::filesystem::path& folder);
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() { release(); }

    bool held() const { return static_cast<bool>(fd_); }
    const std::filesystem::path& path() const { return path_; }
    // The open folder, for *at() calls; -1 when not held.
    int fd() const { return fd_.get(); }

    // Lets go now; the last holder deletes the folder. Never fails; a second call does nothing.
    void release() noexcept;

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

// This user's folder for what the programs keep only while they run (lock files, pages, icon
// images): "image-server" in /run/user/<uid> when the system made that private folder for the
// user, else /tmp/image-server-<uid>. It follows from the user id alone, never from the
// environment ($XDG_RUNTIME_DIR, $TMPDIR), so that every start of every program of this user
// finds the same folder whatever environment it was started with.
std::filesystem::path user_runtime_folder();
// The same choice with other places standing for /run/user and /tmp.
std::filesystem::path user_runtime_folder(const std::filesystem::path& run_user,
                                          const std::filesystem::path& temp);

// A folder `name` in the user's runtime folder, held together with that folder: the user's
// runtime folder goes with the last holder of anything in it, and a holder that finds itself
// alone in it clears what killed programs left there.
class RuntimeFolder {
public:
    // Not held when either folder cannot be had (see HeldFolder).
    explicit RuntimeFolder(const std::string& name);
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    bool held() const { return folder_ && folder_->held(); }
    // Empty when not held.
    std::filesystem::path path() const { return held() ? folder_->path() : std::filesystem::path(); }
    int fd() const { return held() ? folder_->fd() : -1; }

    // Lets go of both now. Never fails; a second call does nothing.
    void release() noexcept;

private:
    // Declared first: let go of last.
    std::optional<HeldFolder> base_;
    std::optional<HeldFolder> folder_;
};

}  // namespace image_server::platform
