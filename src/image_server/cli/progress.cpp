#include "image_server/cli/progress.hpp"

#include <array>
#include <chrono>

#include "image_server/platform/interrupt.hpp"
#include "image_server/platform/terminal.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/util/text.hpp"

namespace image_server::cli {

namespace {

// Redraws of one item come at most this often; its first and final reports are always drawn.
constexpr double REDRAW_INTERVAL_S = 0.2;

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string human(double n) {
    static constexpr std::array<const char*, 4> UNITS{"B", "KB", "MB", "GB"};
    for (std::size_t i = 0;; ++i) {
        if (n < 1024 || i + 1 == UNITS.size()) {
            if (i == 0) return util::format_fixed(n, 0) + " B";
            return util::format_fixed(n, 1) + " " + UNITS[i];
        }
        n /= 1024.0;
    }
}

Progress::Progress(std::string verb)
    : Progress(std::move(verb), stdout, platform::is_terminal(stdout), monotonic_seconds) {}

Progress::Progress(std::string verb, std::FILE* out, bool terminal, Clock clock)
    : verb_(std::move(verb)), out_(out), terminal_(terminal), clock_(std::move(clock)) {}

void Progress::operator()(const ModelFile& item, std::uint64_t done, std::uint64_t total) {
    report(item.filename(), done, total);
}

void Progress::operator()(const std::string& item, std::uint64_t done, std::uint64_t total) {
    report(item, done, total);
}

void Progress::report(const std::string& label, std::uint64_t done, std::uint64_t total) {
    platform::check_interrupt();
    const double now = clock_();
    // Without a size an item never finishes; as lines, its reports are thinned out too.
    const bool unfinished = done < total || (!terminal_ && total == 0);
    if (name_ == label && now - last_ < REDRAW_INTERVAL_S && unfinished) return;
    // The previous item's line stays as it was last drawn.
    if (terminal_ && name_ && *name_ != label) std::fputs("\n", out_);
    name_ = label;
    last_ = now;

    std::string percent;
    if (total != 0) {
        percent =
            util::format_fixed(static_cast<double>(done) / static_cast<double>(total) * 100, 1);
        if (percent.size() < 5) percent.insert(0, 5 - percent.size(), ' ');
        percent += "%";
    }
    const std::string text = "  " + verb_ + " " + label + ": " + percent + " " +
                             human(static_cast<double>(done)) + " / " +
                             human(static_cast<double>(total));
    // On a terminal the blanks at the end cover what a longer previous drawing left.
    const std::string line = terminal_ ? "\r" + text + "   " : text + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);

    if (total != 0 && done >= total) {
        if (terminal_) {
            std::fputs("\n", out_);
            std::fflush(out_);
        }
        name_.reset();
    }
}

}  // namespace image_server::cli
