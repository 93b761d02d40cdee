// A private folder that several processes hold at once and the last one empties: what is put in
// it lives exactly as long as some process holds it, however the others end.
//
// On Linux the hold is a shared flock on the open folder. Letting go tries for the exclusive
// lock: only the last holder gets it, and deletes the folder with everything in it while it has
// it. A process that opened the folder just before that waits for its shared lock, then finds
// the name gone or leading elsewhere, and makes the folder again.
#pragma once

#include <filesystem>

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

}  // namespace image_server::platform
