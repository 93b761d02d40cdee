// The console progress display of the maintenance commands: one line per item (a model file, an
// engine-build archive) with the percentage and the byte counts, redrawn in place on a terminal
// and written as whole lines when the output goes to a file or a pipe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace image_server {
struct ModelFile;
}

namespace image_server::cli {

// A byte count for people: "0 B", "1023 B", "1.2 KB", "1024.0 KB", "2.3 GB" (units of 1024,
// GB the largest).
std::string human(double n);

// The progress callback (item, bytes done, bytes in total) of downloads, checksum passes and
// installs. Each report is also a check point for Ctrl+C (see platform/interrupt.hpp).
class Progress {
public:
    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;

    // Draws on the standard output, in place when it is a terminal. `verb` opens each line
    // ("downloading", "hashing", "verifying").
    explicit Progress(std::string verb);
    Progress(std::string verb, std::FILE* out, bool terminal, Clock clock);

    void operator()(const ModelFile& item, std::uint64_t done, std::uint64_t total);
    void operator()(const std::string& item, std::uint64_t done, std::uint64_t total);

private:
    void report(const std::string& label, std::uint64_t done, std::uint64_t total);

    std::string verb_;
    double last_ = 0.0;                // when the last line was drawn
    std::optional<std::string> name_;  // the item whose line was drawn last and is not ended
    std::FILE* out_;
    bool terminal_;
    Clock clock_;
};

}  // namespace image_server::cli
