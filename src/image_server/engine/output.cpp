/*
 * Turns the engine program's merged output into server state. A reader thread polls and reads the
 * pipe, cuts the bytes into lines with LineSplitter, and hands each line to
 * EngineOutput::take_line. Progress-bar lines update the progress pair; other lines go to the
 * ring, the newest error line and the engine log. Generation numbers from begin_process keep late
 * lines of an earlier process out of the ring and the pair. The reading lock with the pipes_ table
 * lets catch_up tell whether unread bytes remain, and the finished_ set with its condition
 * variable lets wait_reader block until a reader ends.
 */
#include "image_server/engine/output.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "image_server/core/errors.hpp"
#include "image_server/util/text.hpp"

namespace image_server::engine {

namespace fs = std::filesystem;

namespace {

// White space and digits as the engine program prints them (ASCII only).
bool is_blank(char c) {
    // These are the six characters std::isspace accepts in the "C" locale, tested directly so the
    // current locale plays no part.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of characters from `at` on that `keep` accepts.
template <class Keep>
std::size_t skip(std::string_view text, std::size_t at, Keep keep) {
    while (at < text.size() && keep(text[at])) ++at;
    return at;
}

// The progress bar that begins with the "|" at `bar`, if one does.
std::optional<ProgressDigits> progress_at(std::string_view line, std::size_t bar) {
    // Worked example: for "|  3/20 -" the bar is at 0 and blanks are skipped to the step at 3. The
    // '/' is at 4, the total "20" runs from 5 to 7, and blanks are skipped to the '-' at 8, giving
    // the digits "3" and "20".
    std::size_t step_begin = skip(line, bar + 1, is_blank);
    std::size_t step_end = skip(line, step_begin, is_digit);
    // No blank may sit between the step and "/" or between "/" and the total. "| 3 /20 -" fails
    // here because the step is followed by a space.
    if (step_end == step_begin || step_end == line.size() || line[step_end] != '/') return std::nullopt;
    std::size_t total_begin = step_end + 1;
    std::size_t total_end = skip(line, total_begin, is_digit);
    if (total_end == total_begin) return std::nullopt;
    std::size_t dash = skip(line, total_end, is_blank);
    if (dash == line.size() || line[dash] != '-') return std::nullopt;
    // Both views point into `line`, so they are only valid while the caller's string lives.
    return ProgressDigits{line.substr(step_begin, step_end - step_begin),
                          line.substr(total_begin, total_end - total_begin)};
}

// The pair of a progress line; none when a number does not fit (the line still counts as a
// progress line).
std::optional<Progress> to_progress(const ProgressDigits& digits) {
    int step = 0, total = 0;
    // An overflowing count such as "99999999999" gives result_out_of_range. take_line then drops
    // the whole line.
    auto a = std::from_chars(digits.step.data(), digits.step.data() + digits.step.size(), step);
    auto b = std::from_chars(digits.total.data(), digits.total.data() + digits.total.size(), total);
    if (a.ec != std::errc() || b.ec != std::errc()) return std::nullopt;
    return Progress{step, total};
}

bool shows_oom(const std::vector<std::string>& tail) {
    return std::any_of(tail.begin(), tail.end(),
                       [](const std::string& line) { return shows_out_of_memory(line); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine log

spdlog::sink_ptr engine_log_sink(const fs::path& logs_dir) {
    fs::create_directories(logs_dir);
    auto sink = std::make_shared<log::RotatingFileSink>(logs_dir / "engine.log", 5000000, 2);
    sink->set_formatter(log::make_formatter(log::Format::engine));
    return sink;
}

log::Logger engine_logger(const fs::path& logs_dir) {
    return log::get_isolated(ENGINE_OUTPUT_LOGGER, [&logs_dir] { return engine_log_sink(logs_dir); });
}

// ---------------------------------------------------------------------------------------------
// What lines say

std::optional<ProgressDigits> match_progress(std::string_view line) {
    // Each "|" is tried in turn. In "a|b | 3/20 -" the first bar fails because 'b' is no digit,
    // and the second bar matches.
    for (std::size_t bar = line.find('|'); bar != std::string_view::npos; bar = line.find('|', bar + 1))
        if (auto digits = progress_at(line, bar)) return digits;
    return std::nullopt;
}

bool shows_out_of_memory(std::string_view line) {
    static constexpr std::string_view PHRASES[] = {"out of memory", "OutOfDeviceMemory",
                                                   "failed to allocate", "cudaMalloc failed"};
    return std::any_of(std::begin(PHRASES), std::end(PHRASES),
                       [line](std::string_view phrase) { return util::contains_icase(line, phrase); });
}

std::string failure_code(const RecentOutput& output, const std::string& default_code) {
    // Only the ring is searched. An out-of-memory line that has been pushed out by TAIL_LINES
    // newer lines no longer counts.
    return shows_oom(output.tail) ? job_error_code(JobErrorCode::out_of_memory) : default_code;
}

std::string failure_message(const RecentOutput& output, const std::string& message) {
    if (shows_oom(output.tail)) return message + OOM_ADVICE;
    // The newest error line of the ring is the newest of all when the ring still holds one.
    if (output.error_line) return message + ": " + *output.error_line;
    return message;
}

// ---------------------------------------------------------------------------------------------
// Output capture

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    // The old buffer holds no CR or LF, because every break found was erased, so only the new
    // bytes are scanned. Worked example: buffer "ab", feed "c\nd" gives the line "abc" and leaves
    // "d".
    std::size_t scanned = buffer_.size();
    buffer_.append(bytes);
    std::size_t begin = 0;
    for (std::size_t i = scanned; i < buffer_.size(); ++i) {
        char c = buffer_[i];
        if (c != '\r' && c != '\n') continue;
        lines.emplace_back(buffer_, begin, i - begin);
        begin = i + 1;
    }
    buffer_.erase(0, begin);
    return lines;
}

EngineOutput::EngineOutput(log::Logger out) : out_(std::move(out)) {}

std::uint64_t EngineOutput::begin_process() {
    std::uint64_t generation;
    {
        std::lock_guard lock(output_lock_);
        tail_.clear();
        error_line_.reset();
        // The pre-increment from zero means the first process gets generation 1.
        generation = ++current_;
    }
    // The locks are taken one after the other, never nested.
    std::lock_guard lock(readers_mutex_);
    // Only the current process's reader is ever waited for.
    finished_.erase(finished_.begin(), finished_.lower_bound(generation));
    return generation;
}

void EngineOutput::take_line(std::uint64_t generation, std::string_view raw) {
    std::string decoded = util::decode_utf8_replace(raw);
    std::string line(util::trim_right(decoded));
    // Trimming comes first, so a line of blanks is skipped, as is the empty piece between CR and
    // LF.
    if (line.empty()) return;
    if (auto digits = match_progress(line)) {
        auto pair = to_progress(*digits);
        // A progress line whose numbers do not fit goes nowhere: not to the pair, not to the ring
        // and not to the log.
        if (!pair) return;
        std::lock_guard lock(output_lock_);
        if (generation == current_) progress_ = pair;
        return;
    }
    bool error = util::contains_icase(line, "error");
    {
        std::lock_guard lock(output_lock_);
        if (generation == current_) {
            tail_.push_back(line);
            if (tail_.size() > TAIL_LINES) tail_.pop_front();
            // The error line is kept apart from the ring, so it outlives the eviction of its line.
            if (error) error_line_ = line;
        }
    }
    // Stale generations still reach the log. The "{}" pattern keeps braces in the engine's text
    // from acting as format fields.
    out_->info("{}", line);
}

void EngineOutput::reader_started(std::uint64_t generation, int fd) {
    std::lock_guard lock(reading_lock_);
    pipes_[generation] = fd;
}

// The reader holds reading_lock_ across each read and the handling of its lines. Taking that lock
// here therefore means everything already read has been handled, so zero pending bytes, a failed
// ioctl or an unregistered pipe all mean the reader is caught up. The check repeats every 2 ms
// until `limit`.
bool EngineOutput::catch_up(std::uint64_t generation, Seconds limit) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    for (;;) {
        {
            std::lock_guard lock(reading_lock_);
            auto it = pipes_.find(generation);
            if (it == pipes_.end()) return true;
            int pending = 0;
            if (::ioctl(it->second, FIONREAD, &pending) != 0 || pending == 0) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void EngineOutput::reader_finished(std::uint64_t generation) {
    {
        std::lock_guard lock(reading_lock_);
        // The pipe leaves the table before the thread closes it, so catch_up never queries a
        // descriptor number that may be reused.
        pipes_.erase(generation);
    }
    {
        std::lock_guard lock(readers_mutex_);
        finished_.insert(generation);
    }
    reader_done_.notify_all();
}

bool EngineOutput::wait_reader(std::uint64_t generation, Seconds limit) {
    std::unique_lock lock(readers_mutex_);
    // The predicate makes a reader that finished before the wait return true at once.
    return reader_done_.wait_for(lock, limit, [&] { return finished_.count(generation) > 0; });
}

std::vector<std::string> EngineOutput::tail() const {
    std::lock_guard lock(output_lock_);
    return {tail_.begin(), tail_.end()};
}

RecentOutput EngineOutput::recent() const {
    std::lock_guard lock(output_lock_);
    return {{tail_.begin(), tail_.end()}, error_line_};
}

std::optional<Progress> EngineOutput::progress() const {
    std::lock_guard lock(output_lock_);
    return progress_;
}

void EngineOutput::reset_progress() {
    std::lock_guard lock(output_lock_);
    progress_.reset();
}

void pump_output(const std::shared_ptr<EngineOutput>& output, std::uint64_t generation,
                 platform::UniqueFd fd) {
    LineSplitter splitter;
    char buffer[OUTPUT_READ_SIZE];
    for (;;) {
        // Waiting happens outside the reading lock; the read and its lines inside it (see
        // EngineOutput::catch_up).
        pollfd ready{fd.get(), POLLIN, 0};
        // With no timeout, poll returns on data or on hang-up, which poll reports even though only
        // POLLIN was asked for.
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The lock lives until the end of this iteration, covering the read and take_line. It is
        // released before the next poll.
        auto reading = output->reading();
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the pipe. Any unfinished last piece in the splitter is dropped.
        if (got <= 0) break;
        // Whatever happens to one line, the pipe is drained to its end: a child that fills
        // its pipe would stop.
        try {
            for (const auto& line : splitter.feed(std::string_view(buffer, static_cast<size_t>(got))))
                output->take_line(generation, line);
        } catch (const std::exception&) {
        }
    }
    // The pipe leaves the catch-up table before it is closed.
    output->reader_finished(generation);
    fd.reset();
}

}  // namespace image_server::engine
