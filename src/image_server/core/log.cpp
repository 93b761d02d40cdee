/*
 * Sends every module logger through one shared root sink, which passes each record on to whatever
 * destinations are added later, and formats records in the four layouts of Format. A process-wide
 * Registry, never destroyed, holds the loggers by name, the root level, and the names the root
 * level must skip. get, get_isolated, set_root_level and set_own_level all lock its mutex.
 * RotatingFileSink writes formatted records straight to a file descriptor and checks its size
 * before each write. setup_logging connects these at start-up, and describe_error turns any
 * exception_ptr into one line with the failure's kind and text.
 */
#include "image_server/core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "image_server/core/errors.hpp"

namespace image_server::log {
namespace {

// Builds the whole line itself, timestamp included, so the layout is fixed here and not by
// spdlog's pattern syntax.
class RecordFormatter final : public spdlog::formatter {
public:
    explicit RecordFormatter(Format format) : format_(format) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        auto since_epoch = msg.time.time_since_epoch();
        auto secs = duration_cast<seconds>(since_epoch);
        // Milliseconds are the part left over after whole seconds, so they are always 0 to 999 and
        // print as three digits after the comma.
        auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
        std::time_t t = static_cast<std::time_t>(secs.count());
        std::tm tm{};
        // localtime_r fills the caller's tm, so formatters on different threads do not share the
        // static buffer that localtime uses.
        localtime_r(&t, &tm);
        char stamp[64];
        size_t n = 0;
        switch (format_) {
        case Format::server:
        case Format::engine:
            // For the server and engine layouts the stamp is "HH:MM:SS" preceded by the date, then
            // ",mmm" appended at offset n. For example, 123 ms gives ",123".
            n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
            n += static_cast<size_t>(
                std::snprintf(stamp + n, sizeof stamp - n, ",%03d", static_cast<int>(millis)));
            break;
        case Format::console:
            n = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
            break;
        case Format::bare:
            break;
        }
        std::string_view payload(msg.payload.data(), msg.payload.size());
        std::string line;
        switch (format_) {
        case Format::server:
            // The level is padded to 7 columns, the width of "WARNING", so messages line up
            // whatever the level.
            line = fmt::format("{} {:<7} {}: {}", std::string_view(stamp, n), level_name(msg.level),
                               std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                               payload);
            break;
        case Format::console:
            line = fmt::format("{} {:<7} {}", std::string_view(stamp, n), level_name(msg.level),
                               payload);
            break;
        case Format::engine:
            line = fmt::format("{} {}", std::string_view(stamp, n), payload);
            break;
        case Format::bare:
            line = std::string(payload);
            break;
        }
        line += '\n';
        dest.append(line.data(), line.data() + line.size());
    }

    // spdlog calls clone when it copies a formatter, so the copy must keep the same layout.
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<RecordFormatter>(format_);
    }

private:
    Format format_;
};

// The root destinations, shared by every module logger. Without any destination, warnings and
// errors go to the error stream as their bare message.
class RootSink final : public spdlog::sinks::sink {
public:
    // The destination list is copied under the lock and used without it, so a slow destination
    // never blocks add or remove, and a sink removed meanwhile still gets this one record.
    void log(const spdlog::details::log_msg& msg) override {
        std::vector<spdlog::sink_ptr> sinks;
        {
            std::lock_guard lock(mutex_);
            sinks = sinks_;
        }
        if (sinks.empty()) {
            if (msg.level >= spdlog::level::warn) {
                // The same mutex serializes fallback writes, so lines from different threads do
                // not interleave on stderr.
                std::lock_guard lock(mutex_);
                std::fwrite(msg.payload.data(), 1, msg.payload.size(), stderr);
                std::fputc('\n', stderr);
                std::fflush(stderr);
            }
            return;
        }
        // Each destination applies its own level filter on top of the logger's level.
        for (auto& s : sinks)
            if (s->should_log(msg.level)) s->log(msg);
    }
    void flush() override {
        std::vector<spdlog::sink_ptr> sinks;
        {
            std::lock_guard lock(mutex_);
            sinks = sinks_;
        }
        for (auto& s : sinks) s->flush();
    }
    // Both are ignored because each added destination keeps the formatter it was given, for
    // example console or server.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void add(const spdlog::sink_ptr& sink) {
        std::lock_guard lock(mutex_);
        sinks_.push_back(sink);
    }
    void remove(const spdlog::sink_ptr& sink) {
        std::lock_guard lock(mutex_);
        std::erase(sinks_, sink);
    }

private:
    std::mutex mutex_;
    std::vector<spdlog::sink_ptr> sinks_;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Logger> loggers;
    // Names of the loggers made by get_isolated: the root level leaves them alone.
    std::set<std::string> isolated;
    // Names of the loggers with a level of their own: the root level leaves them alone too.
    std::set<std::string> own_level;
    std::shared_ptr<RootSink> root = std::make_shared<RootSink>();
    // WARN is the level until setup_logging runs, which matches the fallback that only prints
    // warnings and above.
    Level level = spdlog::level::warn;
};

Registry& registry() {
    // Never destroyed: loggers stay usable by threads that outlive main's return.
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

const char* level_name(Level level) {
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
    }
}

Logger get(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.root);
    logger->set_level(r.level);
    // Flushing on trace flushes after every record, so nothing is lost if the process dies.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(name, logger);
    return logger;
}

Logger get_isolated(const std::string& name, const std::function<spdlog::sink_ptr()>& make_sink,
                    Level level) {
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        // A name found only in loggers, not in isolated, is a plain module logger and does not
        // count: it is replaced below.
        if (r.isolated.count(name)) return r.loggers.at(name);
    }
    // The sink is made without the registry lock: a factory that logs (or that takes a while to
    // open its file) must not block or deadlock every other logger.
    spdlog::sink_ptr sink = make_sink();
    std::lock_guard lock(r.mutex);
    // Another thread may have registered the name meanwhile: the first one made stays.
    if (r.isolated.count(name)) return r.loggers.at(name);
    // A module logger of that name made earlier keeps writing to the root; from now on the name
    // stands for the isolated one.
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    logger->set_level(level);
    logger->flush_on(spdlog::level::trace);
    // operator[] overwrites an earlier module logger of the same name, whereas emplace would keep
    // it.
    r.loggers[name] = logger;
    r.isolated.insert(name);
    return logger;
}

void set_root_level(Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    for (auto& [name, logger] : r.loggers)
        if (!r.isolated.count(name) && !r.own_level.count(name)) logger->set_level(level);
}

void set_own_level(const std::string& name, Level level) {
    // get runs before this function takes the lock because it locks the same non-recursive mutex
    // itself.
    Logger logger = get(name);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.own_level.insert(name);
    logger->set_level(level);
}

Level root_level() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.level;
}

void add_root_sink(const spdlog::sink_ptr& sink) { registry().root->add(sink); }
void remove_root_sink(const spdlog::sink_ptr& sink) { registry().root->remove(sink); }

std::unique_ptr<spdlog::formatter> make_formatter(Format format) {
    return std::make_unique<RecordFormatter>(format);
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes,
                                   int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open(false);
}

RotatingFileSink::~RotatingFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::open(bool truncate) {
    // O_APPEND keeps writes at the end, O_CLOEXEC keeps the descriptor out of spawned programs,
    // and 0600 applies only when the file is created.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    fd_ = ::open(path_.c_str(), flags, 0600);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(),
                                "Could not open log file " + path_.string());
    struct stat st {};
    // size_ starts from the existing file's length, so appending to an old log still rotates at
    // the limit. If fstat fails, it counts from 0.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

void RotatingFileSink::rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // With no backups, rotation just truncates the file in place.
    if (backup_count_ <= 0) return open(true);
    auto numbered = [&](int i) {
        return std::filesystem::path(path_.string() + "." + std::to_string(i));
    };
    std::error_code ec;
    // Shifts from the top down so no file is overwritten before it has moved. With backup_count 3:
    // .2 replaces .3, then .1 replaces .2, and the oldest is lost.
    for (int i = backup_count_ - 1; i >= 1; --i) {
        if (std::filesystem::exists(numbered(i), ec)) {
            std::filesystem::remove(numbered(i + 1), ec);
            std::filesystem::rename(numbered(i), numbered(i + 1), ec);
        }
    }
    // The current file must leave its name, or it would grow without limit and every record
    // would try again: one more attempt, then it is emptied in place and the failure reported
    // once (a log file cannot report its own trouble through itself).
    std::error_code rename_error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::filesystem::remove(numbered(1), ec);
        std::filesystem::rename(path_, numbered(1), rename_error);
        // open(false) creates a new empty file at the freed name, and fstat then resets size_ to
        // 0.
        if (!rename_error) return open(false);
    }
    open(true);
    if (!rotation_failure_reported_) {
        rotation_failure_reported_ = true;
        std::string report = "Could not rotate log file " + path_.string() + ": " +
                             rename_error.message() + "; emptied it instead\n";
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
    }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (fd_ < 0) open(false);
    // The check counts the record before writing it. For example, with a 5000000 limit, a size of
    // 4999990 and a 20-byte record reach the limit, so the file rotates first. A record larger
    // than the limit still goes whole into a fresh file.
    if (max_bytes_ > 0 && size_ + buf.size() >= max_bytes_) rotate();
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
        ssize_t w = ::write(fd_, p, left);
        if (w < 0) {
            // A write interrupted by a signal is retried. A partial write advances the pointer and
            // loops until every byte is out.
            if (errno == EINTR) continue;
            throw spdlog::spdlog_ex("Could not write log file " + path_.string(), errno);
        }
        p += w;
        left -= static_cast<size_t>(w);
        size_ += static_cast<std::uintmax_t>(w);
    }
}

// Nothing to flush: records go straight to the descriptor with write, with no user-space buffer.
void RotatingFileSink::flush_() {}

void setup_logging(const std::filesystem::path& logs_dir, bool verbose, bool console) {
    set_root_level(verbose ? spdlog::level::debug : spdlog::level::info);
    if (console) {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_formatter(make_formatter(Format::console));
        add_root_sink(sink);
    }
    std::shared_ptr<RotatingFileSink> file;
    try {
        std::filesystem::create_directories(logs_dir);
        file = std::make_shared<RotatingFileSink>(logs_dir / "server.log", 5000000, 3);
    } catch (const std::filesystem::filesystem_error& e) {
        throw RuntimeError("Could not create the folder " + logs_dir.string() + ": " + e.code().message());
    } catch (const std::system_error& e) {
        // A start-up failure the user reads: what could not be opened, and why.
        throw RuntimeError(e.what());
    }
    file->set_formatter(make_formatter(Format::server));
    add_root_sink(file);
    // This runs after set_root_level, so later root level changes skip the HTTP client channel.
    set_own_level(HTTP_CLIENT_LOGGER, spdlog::level::warn);
}

std::string describe_error(std::exception_ptr error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        int status = 0;
        // The mangled type name is demangled for the report, for example
        // "image_server::RuntimeError: text". If demangling fails, the raw typeid name is used.
        char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        std::string kind = status == 0 && name ? name : typeid(e).name();
        std::free(name);
        return kind + ": " + e.what();
    } catch (const InvalidConfig& e) {
        return "InvalidConfig: " + e.message();
    } catch (...) {
        return "unknown failure";
    }
}

void log_with_error(const Logger& logger, Level level, const std::string& message,
                    std::exception_ptr error) {
    // The message is passed as an argument, not as the format, so braces in it are printed as they
    // are.
    logger->log(level, "{}\n{}", message, describe_error(error));
}

}  // namespace image_server::log
