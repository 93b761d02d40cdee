/*
 * Answers whether a folder's entries may have changed since it was last read, using inotify on
 * Linux and answering "changed" everywhere else. watch() opens a non-blocking inotify descriptor
 * on a folder identified by device and inode, and refuses folders on file systems outside a known
 * local list, remembering the last one refused. changed() then drains every queued event and
 * reports whether any concerns the folder itself, a queue overflow, or a name the caller's filter
 * accepts. close() drops the descriptor and forgets which folder was watched.
 */
#include "image_server/platform/folder_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>

namespace image_server::platform {

FolderId folder_id(const std::filesystem::path& path) {
    struct stat st {};
    // A missing path or a non-folder gives the default FolderId, so any two such paths compare
    // equal.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return {true, st.st_dev, st.st_ino};
}

#ifdef __linux__
namespace {

// A watch sees every change made on this machine; not so on network and user-space file
// systems.
bool local_file_system(const std::filesystem::path& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case 0x2FC12FC1:  // zfs
            return true;
        default:
            return false;
    }
}

}  // namespace

bool FolderWatch::watch(const std::filesystem::path& path, const FolderId& folder) {
    // A filter that accepts no name empties the queue, so later calls to changed() see only events
    // that arrive after this call.
    if (fd_ >= 0 && watched_ == folder) {
        changed([](std::string_view) { return false; });  // drops what is pending
        return true;
    }
    close();
    // Only the last refused folder is remembered, so asking again for it skips the statfs call.
    if (folder == unwatchable_ || !local_file_system(path)) {
        unwatchable_ = folder;
        return false;
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    constexpr std::uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;
    // The watch goes on whatever the path names by then: it must still be `folder`.
    if (::inotify_add_watch(fd_, path.c_str(), events) < 0 || folder_id(path) != folder) {
        close();
        return false;
    }
    watched_ = folder;
    return true;
}

bool FolderWatch::changed(const std::function<bool(std::string_view name)>& matters) {
    if (fd_ < 0) return true;
    bool relevant = false;
    while (true) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // With a non-blocking descriptor, EAGAIN means the queue is empty.
        if (n < 0 && errno == EAGAIN) return relevant;
        // End of file or any other error means events may be lost, so the answer is "changed".
        if (n <= 0) return true;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each record is the fixed header plus len bytes of padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An empty name marks an event on the watched folder itself.
            if (event->len == 0 || (event->mask & IN_Q_OVERFLOW) || matters(event->name))
                relevant = true;
        }
    }
}

void FolderWatch::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Clearing the id makes a later watch() of the same folder open a new descriptor.
    watched_ = {};
}
#else
bool FolderWatch::watch(const std::filesystem::path&, const FolderId&) { return false; }
bool FolderWatch::changed(const std::function<bool(std::string_view)>&) { return true; }
void FolderWatch::close() {}
#endif

}  // namespace image_server::platform
