/*
 * Answers two questions about the terminal: whether a C stream writes to one, and how wide to
 * draw, with $COLUMNS taking precedence over the window size that ioctl reports.
 */
#include "image_server/platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "image_server/util/text.hpp"

namespace image_server::platform {

bool is_terminal(std::FILE* stream) {
    const int fd = stream ? ::fileno(stream) : -1;
    return fd >= 0 && ::isatty(fd) == 1;
}

int terminal_columns() {
    constexpr int FALLBACK = 80;
    if (const char* columns = std::getenv("COLUMNS")) {
        long long value = 0;
        if (util::parse_int(columns, value) && value > 0)
            return static_cast<int>(std::min<long long>(value, 1000000));
    }
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return FALLBACK;
}

}  // namespace image_server::platform
