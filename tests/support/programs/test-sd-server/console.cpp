/*
 * Writes the test engine's output with raw write calls, under one process-wide mutex, so text from
 * different threads and the record file never interleaves within a write. info and error add the
 * log prefixes. print_lines routes lines by whether they mention "error". progress_bar redraws one
 * line in place. Recorder::append stamps each JSON entry and appends it as one line to its file.
 */
#include "console.hpp"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "image_server/util/text.hpp"

namespace test_engine {

namespace {

std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}

// Loops because write may take only part of the text, as on a pipe; a write interrupted by a
// signal is retried.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nobody reads any more: the output is lost, as with the real program
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void write_out(std::string_view text) {
    std::lock_guard lock(output_mutex());
    write_all(STDOUT_FILENO, text);
}

void write_err(std::string_view text) {
    std::lock_guard lock(output_mutex());
    write_all(STDERR_FILENO, text);
}

void info(std::string_view text) { write_out("[INFO ] test-sd-server - " + std::string(text) + "\n"); }

void error(std::string_view text) { write_err("[ERROR] test-sd-server - " + std::string(text) + "\n"); }

void print_lines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        if (image_server::util::contains_icase(line, "error"))
            write_err(line + "\n");
        else
            write_out(line + "\n");
    }
}

void progress_bar(int step, int total, std::string_view unit) {
    constexpr int width = 50;
    // Step 3 of 20 fills 3*50/20 = 7 cells, then adds '>' and pads to 50 with spaces. A total of 0
    // or less shows a full bar, and a step past the total is cut to 50 cells.
    int filled = total > 0 ? step * width / total : width;
    std::string bar(static_cast<size_t>(filled), '=');
    if (filled < width) bar += '>';
    bar.resize(width, ' ');
    write_out("\r  |" + bar + "| " + std::to_string(step) + "/" + std::to_string(total) + " - " +
              std::string(unit) + "\x1b[K");
}

void Recorder::append(const image_server::Json& entry) const {
    if (path_.empty()) return;
    image_server::Json stamped = entry;
    stamped["t"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string line = image_server::util::dump_compact(stamped) + "\n";
    std::lock_guard lock(output_mutex());
    // The file is opened for each append with O_APPEND, so every line lands at the end and no
    // descriptor is kept between calls. If open fails, the line is dropped.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

}  // namespace test_engine
