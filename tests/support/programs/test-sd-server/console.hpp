// The test engine's output and its record of what it received.
//
// Output goes straight to the descriptors (no stdio buffering), so a reader of the pipe sees each
// line, and each redraw of a progress bar, as soon as it is written. Log lines go to standard
// output and error lines to standard error, as the real program mixes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "image_server/util/json.hpp"

namespace test_engine {

void write_out(std::string_view text);
void write_err(std::string_view text);
// "[INFO ] test-sd-server - text" + newline on standard output.
void info(std::string_view text);
// "[ERROR] test-sd-server - text" + newline on standard error.
void error(std::string_view text);
// Lines given by a scenario, each with a newline; lines holding "error" (any case) go to
// standard error, the others to standard output.
void print_lines(const std::vector<std::string>& lines);
// A progress bar redrawn in place: "\r  |=====>    | 3/20 - 1.25s/it" followed by ESC[K.
// `unit` is what follows the numbers ("1.25s/it", "3.24GB/s").
void progress_bar(int step, int total, std::string_view unit);

// Appends JSON lines to the scenario's record file, each with "t", the wall-clock time of the
// append in seconds since the Unix epoch (with fraction); does nothing when no file is set.
class Recorder {
public:
    explicit Recorder(std::string path) : path_(std::move(path)) {}
    void append(const image_server::Json& entry) const;

private:
    std::string path_;
};

}  // namespace test_engine
