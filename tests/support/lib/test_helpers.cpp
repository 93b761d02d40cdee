/*
 * Shared test plumbing: temporary folders that remove themselves, a capture of module log records,
 * descriptor reads bounded by a deadline, and small file and text utilities. LogCapture hangs its
 * own spdlog sink on the root loggers for its lifetime and restores the earlier root level when it
 * goes.
 */
#include "test_helpers.hpp"

#include <spdlog/details/log_msg.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "image-server-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder, so
    // it needs a writable buffer, hence the string copy.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only folders removable again before removing everything.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions are added before increment, so the iterator can then descend into a folder
        // that was unreadable. Every error goes to ec, so the destructor never throws and simply
        // skips what it cannot fix.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    // base_sink calls this with its own mutex_ held, the same mutex records and clear lock. The
    // logger name and payload are views into the message, so they are copied into owned strings.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    // The old level is kept so the destructor can put it back after the sink is removed.
    previous_level_ = image_server::log::root_level();
    image_server::log::set_root_level(spdlog::level::debug);
    image_server::log::add_root_sink(sink_);
}

LogCapture::~LogCapture() {
    image_server::log::remove_root_sink(sink_);
    image_server::log::set_root_level(previous_level_);
}

std::vector<LogCapture::Record> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::messages(std::optional<image_server::log::Level> level,
                                              const std::string& logger) const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) {
        // A nullopt level matches every level, and an empty logger name matches every logger.
        if (level && r.level != *level) continue;
        if (!logger.empty() && r.logger != logger) continue;
        out.push_back(r.message);
    }
    return out;
}

bool LogCapture::contains(const std::string& fragment) const {
    for (const auto& r : sink_->records())
        if (r.message.find(fragment) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() { sink_->clear(); }

std::filesystem::path test_program(const std::string& name) {
    return std::filesystem::path(TEST_PROGRAMS_DIR) / name;
}

std::string shape(std::string text) {
    // Example: "12:05:33.456" becomes "99:99:99.999".
    for (char& c : text)
        if (c >= '0' && c <= '9') c = '9';
    return text;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << bytes;
}

std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (!done(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Each wait lasts at most 100 ms, so done and the deadline are checked again at least that
        // often when no data comes. A timeout or poll error just loops.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the stream ended; any read error other than EINTR also ends the loop, and the
        // text read so far is returned.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string read_to_end(int fd, std::chrono::milliseconds limit) {
    return read_until(fd, [](const std::string&) { return false; }, limit);
}

std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::string& text) {
    std::vector<std::string> found;
    // Every regular file is read whole; one that cannot be opened makes read_file throw, which
    // aborts the search.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count - 1;  // the iterator's own
}

}  // namespace test_support
