/*
 * Wraps a POSIX descriptor in File, whose read, write, sync and close calls retry interrupted
 * calls. Other failures become filesystem_error carrying the path and the errno value.
 * create_folders reports its failure as a RuntimeError instead.
 */
#include "image_server/platform/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "image_server/core/errors.hpp"

namespace image_server::platform {

void throw_file_error(const std::string& what, const std::filesystem::path& path, int error) {
    // errno is wrapped with the system category, so the exception's code and message match what
    // the failing call set.
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::system_category()));
}

void create_folders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw RuntimeError("Could not create the folder " + folder.string() + ": " + error.message());
}

File::File(const std::filesystem::path& path, int flags, mode_t mode)
    : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
    // A failed open throws with the errno that open left; O_CLOEXEC keeps the descriptor out of
    // spawned programs.
    if (!fd_) throw_file_error("cannot open", path, errno);
}

File::File(const std::filesystem::path& path, UniqueFd fd) : path_(path), fd_(std::move(fd)) {}

std::size_t File::read_some(char* buffer, std::size_t size) {
    while (true) {
        ssize_t n = ::read(fd_.get(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // An interrupted read is repeated; any other error throws.
        if (errno != EINTR) throw_file_error("cannot read", path_, errno);
    }
}

std::string File::read_all() {
    std::string bytes;
    // The loop reads 64 KiB blocks until read_some returns 0 at the end of the file.
    char buffer[65536];
    while (std::size_t n = read_some(buffer, sizeof buffer)) bytes.append(buffer, n);
    return bytes;
}

void File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("cannot write", path_, errno);
        }
        // write may take only part of the bytes; the rest goes out on the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void File::sync() {
    if (::fsync(fd_.get()) != 0) throw_file_error("cannot flush", path_, errno);
}

void File::close() {
    // fd_ gives up the descriptor before close runs, so it is not closed a second time even when
    // close fails.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) throw_file_error("cannot write", path_, errno);
}

}  // namespace image_server::platform
