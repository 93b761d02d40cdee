// A watch of one folder for changes to its entries, so that a caller can keep what it found in
// the folder until something there changes (inotify on Linux; elsewhere nothing is watched and
// every question is answered "changed").
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace image_server::platform {

// The folder that a path names: its device and inode, or none (missing, or not a folder).
struct FolderId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
};
// The folder `path` names now, following links.
FolderId folder_id(const std::filesystem::path& path);

class FolderWatch {
public:
    FolderWatch() = default;
    ~FolderWatch() { close(); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches `folder`, which `path` named when it was asked, with no change pending. True when
    // it is watched, already (its pending changes dropped) or anew. False where a watch would
    // miss changes (a network or user-space file system; remembered for that folder), where no
    // watch can be had, or where the path names another folder by the time the watch is set.
    bool watch(const std::filesystem::path& path, const FolderId& folder);
    // Reads the changes pending since watch(): true when one may matter (to the folder itself,
    // changes lost, or to an entry whose name `matters` accepts), and true without a watch.
    bool changed(const std::function<bool(std::string_view name)>& matters);
    void close();

private:
    int fd_ = -1;
    FolderId watched_;      // the folder that fd_ watches
    FolderId unwatchable_;  // a folder found on a file system that cannot be watched
};

}  // namespace image_server::platform
