// Logging: one named logger per module, all writing through the shared root destinations.
//
// Module loggers ("image_server.jobs", "image_server.engine.sdcpp", ...) have no destination of
// their own: every record goes to the root destinations (the console and "server.log", added by
// `setup_logging`), filtered by the root level. Before any destination is added, warnings and
// errors reach the error stream as their bare message and lower records are dropped.
//
// Log calls use fmt-style placeholders with a compile-time checked format string; text from
// outside (engine output, exception texts) is always passed as an argument ("{}"), never as
// the format itself.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace image_server::log {

using Logger = std::shared_ptr<spdlog::logger>;
using Level = spdlog::level::level_enum;

// The module logger `name`, made on first use and shared afterwards.
Logger get(const std::string& name);

// A logger with a destination of its own and nothing else (the engine program's output, which
// has its own file): on the first call for `name` in this process, `make_sink` gives its one
// destination and the logger is fixed at `level`. Neither the root destinations nor the root
// level (verbose mode) reach it. Later calls give the same logger without calling `make_sink`,
// and so does `get(name)`. A failure of `make_sink` reaches the caller and registers nothing.
Logger get_isolated(const std::string& name, const std::function<spdlog::sink_ptr()>& make_sink,
                    Level level = spdlog::level::info);

// Level of the root (INFO by default once logging is set up; DEBUG in verbose mode). Module
// loggers follow it, except those given a level of their own.
void set_root_level(Level level);
Level root_level();

// Holds the logger `name` at `level` from now on, whatever the root level becomes (channels
// whose routine records would drown the log, such as one line per HTTP request).
void set_own_level(const std::string& name, Level level);

// Root destinations. Tests add a capturing sink and remove it afterwards.
void add_root_sink(const spdlog::sink_ptr& sink);
void remove_root_sink(const spdlog::sink_ptr& sink);

// Record layouts of the system.
enum class Format {
    server,   // "2026-03-01 14:05:09,123 INFO    image_server.jobs: message"
    console,  // "14:05:09 INFO    message"
    engine,   // "2026-03-01 14:05:09,123 message"
    bare,     // "message"
};
std::unique_ptr<spdlog::formatter> make_formatter(Format format);

// Level names as the logs show them: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_name(Level level);

// A file that is rotated by size: before a record is written, when the file's size plus the
// record (with its line end) would reach `max_bytes`, "name" becomes "name.1", "name.1"
// becomes "name.2" and so on up to `backup_count` (the oldest is deleted), and a new file is
// begun. The file is appended to, created readable by its owner only, and flushed after every
// record. When the file cannot be renamed (tried twice), it is emptied in place instead, so it
// never grows past the limit, and the failure is reported once on the error stream.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);
    ~RotatingFileSink() override;
    const std::filesystem::path& path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open(bool truncate);
    void rotate();
    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    int fd_ = -1;
    std::uintmax_t size_ = 0;
    bool rotation_failure_reported_ = false;
};

// Sets up the process's logging: root level INFO (DEBUG when verbose), a console destination
// on the error stream when `console`, and "server.log" in `logs_dir` (5000000 bytes, 3 backups);
// the HTTP client's channel (HTTP_CLIENT_LOGGER) is held at WARNING. Creates `logs_dir` when
// missing; a folder or log file that cannot be made is a RuntimeError that names it and says why.
void setup_logging(const std::filesystem::path& logs_dir, bool verbose, bool console = true);

// The channel of the download client: held at WARNING, so a line per request never reaches a
// destination, not even in verbose mode.
inline constexpr const char* HTTP_CLIENT_LOGGER = "image_server.http.client";

// Logs `message` followed by a report of the failure `error` on the lines after it.
void log_with_error(const Logger& logger, Level level, const std::string& message,
                    std::exception_ptr error);
// The report of a failure: its kind and text.
std::string describe_error(std::exception_ptr error);

}  // namespace image_server::log
