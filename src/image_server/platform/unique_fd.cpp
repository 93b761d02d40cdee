/*
 * Move assignment and reset keep one owner per descriptor; a reset to the number already held does
 * not close it.
 */
#include "image_server/platform/unique_fd.hpp"

#include <unistd.h>

namespace image_server::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace image_server::platform
