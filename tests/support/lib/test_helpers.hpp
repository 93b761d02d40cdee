// Small helpers shared by the tests.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "image_server/core/log.hpp"

namespace test_support {

// A new, empty temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    // Under `parent` (a folder on another file system, say) in place of the system's temp folder.
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Captures every log record of the module loggers while it lives (root level DEBUG).
class LogCapture {
public:
    struct Record {
        image_server::log::Level level;
        std::string logger;
        std::string message;
    };
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<Record> records() const;
    // Messages of records at `level` (any level when omitted), optionally of one logger.
    std::vector<std::string> messages(std::optional<image_server::log::Level> level = std::nullopt,
                                      const std::string& logger = "") const;
    bool contains(const std::string& fragment) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    image_server::log::Level previous_level_;
};

// Path of a helper program built from tests/support/programs.
std::filesystem::path test_program(const std::string& name);

// Reads from the descriptor `fd` until `done(text read so far)` holds, the stream ends or
// `limit` has passed, and gives what was read.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit);
// Reads until the stream ends (at most `limit`).
std::string read_to_end(int fd, std::chrono::milliseconds limit);

// The text with every digit written as "9": the shape of time stamps without their values.
std::string shape(std::string text);

// Reads a whole file as bytes; writes bytes to a file (replacing it).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The files under `folder`, at any depth, whose bytes hold `text` (an API key that a program
// left on disk, say).
std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::string& text);

// How many descriptors this process has open (the entries of /proc/self/fd).
int open_descriptors();

}  // namespace test_support
