#include "answer_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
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
    // pairs with no answer. A line is "METHOD TARGET HTTP/1.x": capitals, text without white
    // space, and the version (matched by hand: a regular expression recurses once per character
    // of a target, and a long one overflows the stack).
    std::string_view first = bytes.substr(0, bytes.find("\r\n"));
    if (first.size() == bytes.size()) return;
    const std::size_t after_method = first.find(' ');
    const std::size_t before_version = first.rfind(' ');
    if (after_method == std::string_view::npos || before_version == after_method) return;
    const std::string_view method = first.substr(0, after_method);
    const std::string_view target = first.substr(after_method + 1, before_version - after_method - 1);
    const std::string_view version = first.substr(before_version + 1);
    auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    if (method.empty() || !std::all_of(method.begin(), method.end(), capital)) return;
    if (target.empty() || std::any_of(target.begin(), target.end(), blank)) return;
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return;
    asked_.emplace_back(method, target);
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
