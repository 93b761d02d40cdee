// A file open for reading or writing through one owned descriptor. Failures are
// std::filesystem::filesystem_error naming the file and what was being done.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "image_server/platform/unique_fd.hpp"

namespace image_server::platform {

[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& path,
                                   int error);

// Creates `folder` and any missing parents; an existing folder is fine. A folder that cannot be
// made is a RuntimeError in the user's words: "Could not create the folder <folder>: <reason>".
void create_folders(const std::filesystem::path& folder);

class File {
public:
    // open(2) with `flags` (O_CLOEXEC is added) and `mode` for a file it creates.
    File(const std::filesystem::path& path, int flags, mode_t mode = 0644);
    // Takes over a descriptor already open on `path`.
    File(const std::filesystem::path& path, UniqueFd fd);

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Reads up to `size` bytes; 0 at the end of the file.
    std::size_t read_some(char* buffer, std::size_t size);
    // Everything from the current position to the end.
    std::string read_all();
    void write_all(std::string_view bytes);
    // Flushes the written content to the disk.
    void sync();
    // Closes the file, reporting a failure to close (a write that could not be completed).
    void close();

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace image_server::platform
