// The answers that tests receive from the real server, written down for the check of every one
// against the API description the server serves (tools/api-check). With the environment
// variable IMAGE_SERVER_ANSWER_LOG naming a folder, each test process appends one JSON line per
// answer to a file of its own there: {"method", "target", "status", "content_type", "body"}.
// Only answers of the real binary are written (ports that ServerProcess registers), never those
// of the tests' own applications.
#pragma once

#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace test_support {

struct RawAnswer;

// The folder of the log, empty when answers are not written down.
std::filesystem::path answer_log_dir();
// Writes down from now on into `dir` (a test that checks answers on its own), or stops with an
// empty path.
void set_answer_log_dir(const std::filesystem::path& dir);

// The line written down for one answer (with its newline).
std::string answer_line(const std::string& method, const std::string& target, const RawAnswer& answer);

// Answers from `port` are written down until it is forgotten.
void log_answers_of(int port);
void forget_answers_of(int port);

// What one connection has asked and not yet been answered, in order (HTTP/1.1 answers in the
// order of the requests), paired with each answer as it is read.
class AnswerLog {
public:
    explicit AnswerLog(int port);
    // Bytes sent: a request line at their start is one more question.
    void sent(std::string_view bytes);
    // An answer read (interim 1xx answers are not passed here).
    void answered(const RawAnswer& answer);

private:
    bool on_ = false;
    std::deque<std::pair<std::string, std::string>> asked_;  // method, target
};

}  // namespace test_support
