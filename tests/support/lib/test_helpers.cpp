#include "test_helpers.hpp"

#include <spdlog/details/log_msg.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "image-server-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only folders removable again before removing everything.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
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
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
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

}  // namespace test_support
