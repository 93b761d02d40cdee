#include "answer_log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

#include "image_server/util/json.hpp"
#include "served_app.hpp"

namespace test_support {

namespace {

struct State {
    std::mutex mutex;
    std::optional<std::filesystem::path> dir;  // unset: from the environment
    std::set<int> ports;
};

State& state() {
    static State s;
    return s;
}

std::filesystem::path dir_locked(State& s) {
    if (!s.dir) {
        const char* env = std::getenv("IMAGE_SERVER_ANSWER_LOG");
        s.dir = env ? std::filesystem::path(env) : std::filesystem::path();
    }
    return *s.dir;
}

}  // namespace

std::string answer_line(const std::string& method, const std::string& target, const RawAnswer& answer) {
    image_server::Json entry{{"method", method},
                             {"target", target},
                             {"status", answer.status},
                             {"content_type", answer.header("content-type")},
                             {"body", answer.body}};
    // Bytes that are not UTF-8 (an image's) are written as replacement characters.
    return entry.dump(-1, ' ', false, image_server::Json::error_handler_t::replace) + "\n";
}

std::filesystem::path answer_log_dir() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return dir_locked(s);
}

void set_answer_log_dir(const std::filesystem::path& dir) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.dir = dir;
}

void log_answers_of(int port) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.ports.insert(port);
}

void forget_answers_of(int port) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.ports.erase(port);
}

AnswerLog::AnswerLog(int port) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    on_ = s.ports.count(port) != 0 && !dir_locked(s).empty();
}

void AnswerLog::sent(std::string_view bytes) {
    if (!on_) return;
    // Only whole request lines: a head sent in pieces, or a request made unreadable on purpose,
    // pairs with no answer.
    static const std::regex line(R"(([A-Z]+) (\S+) HTTP/1\.[01])");
    std::string_view first = bytes.substr(0, bytes.find("\r\n"));
    if (first.size() == bytes.size()) return;
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_match(first.begin(), first.end(), m, line)) asked_.emplace_back(m[1].str(), m[2].str());
}

void AnswerLog::answered(const RawAnswer& answer) {
    if (!on_ || asked_.empty()) return;
    auto [method, target] = std::move(asked_.front());
    asked_.pop_front();
    std::string text = answer_line(method, target, answer);
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::filesystem::path dir = dir_locked(s);
    if (dir.empty()) return;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / ("answers-" + std::to_string(::getpid()) + ".jsonl"), std::ios::app | std::ios::binary);
    out << text;
}

}  // namespace test_support
