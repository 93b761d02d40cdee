/*
 * Redirects each standard stream that is not a terminal to one log file opened once, so output and
 * error share one open file and their appends interleave in it.
 */
#include "image_server/platform/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "image_server/core/errors.hpp"
#include "image_server/platform/file_io.hpp"
#include "image_server/platform/unique_fd.hpp"

namespace image_server::platform {

void redirect_streams_without_terminal(const std::filesystem::path& file) {
    const bool output = ::isatty(STDOUT_FILENO) == 0;
    const bool error = ::isatty(STDERR_FILENO) == 0;
    if (!output && !error) return;
    create_folders(file.parent_path());
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd)
        throw RuntimeError("Could not open the file " + file.string() + ": " +
                           std::error_code(errno, std::system_category()).message());
    // Flushed first so that text still buffered for the old target does not land in the log.
    std::fflush(stdout);
    std::fflush(stderr);
    if (output) {
        if (::dup2(fd.get(), STDOUT_FILENO) < 0) throw_file_error("cannot write to", file, errno);
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    // On return the UniqueFd closes its own descriptor; the duplicated standard descriptors keep
    // the file open.
    if (error && ::dup2(fd.get(), STDERR_FILENO) < 0) throw_file_error("cannot write to", file, errno);
}

}  // namespace image_server::platform
