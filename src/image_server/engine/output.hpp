// What the engine program prints, and what the server makes of it: the lines cut from its
// output pipe, the progress pair of its progress bars, the ring of recent lines with the newest
// error line beside it, the engine log, and the failure wording built from them.
//
// Threads: an EngineOutput is shared between the event loop and the "engine-output" reader of
// each engine process; everything else here is plain functions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "image_server/core/log.hpp"
#include "image_server/core/timings.hpp"
#include "image_server/platform/unique_fd.hpp"

namespace image_server::engine {

// What a failure message gets when the output shows that the GPU ran out of memory.
inline constexpr const char* OOM_ADVICE =
    ": the GPU ran out of memory. Try a smaller image size, a smaller model (such as FLUX.2 "
    "[klein] Q4), or close other GPU-heavy apps.";
// Lines kept of the engine program's recent output.
inline constexpr std::size_t TAIL_LINES = 80;
// Largest single read of the output pipe.
inline constexpr std::size_t OUTPUT_READ_SIZE = 4096;
inline constexpr const char* ENGINE_OUTPUT_LOGGER = "image_server.engine.output";

// The destination of the engine log: "engine.log" in `logs_dir` (created when missing), rotated
// at 5000000 bytes with two numbered backups, "time message" records.
spdlog::sink_ptr engine_log_sink(const std::filesystem::path& logs_dir);
// The logger of the engine program's output: the engine log at INFO, and nowhere else. The
// first call in the process fixes the file; later calls give the same logger.
log::Logger engine_logger(const std::filesystem::path& logs_dir);

struct Progress {
    int step = 0;
    int total = 0;
    bool operator==(const Progress&) const = default;
};

// The digits of a progress-bar line: somewhere in the line a bar "|", optional white space, the
// step, "/", the total, optional white space and "-". None for any other line.
struct ProgressDigits {
    std::string_view step;
    std::string_view total;
};
std::optional<ProgressDigits> match_progress(std::string_view line);

// A line that reports a GPU memory allocation failure: it holds "out of memory",
// "OutOfDeviceMemory", "failed to allocate" or "cudaMalloc failed", in any letter case.
bool shows_out_of_memory(std::string_view line);

// Cuts a byte stream into lines at every CR and every LF (so CR LF gives a line and an empty
// one). The unfinished last piece waits for the next bytes.
class LineSplitter {
public:
    // The lines completed by `bytes`, without their line breaks, in order.
    std::vector<std::string> feed(std::string_view bytes);
    // The unfinished piece (dropped when the stream ends).
    const std::string& pending() const { return buffer_; }

private:
    std::string buffer_;
};

// The recent output of one engine process, as the failure wording reads it.
struct RecentOutput {
    // The last TAIL_LINES lines that were neither empty nor progress lines, oldest first.
    std::vector<std::string> tail;
    // The newest line holding "error" (any letter case), whether still in the ring or not: a
    // program that dies of a bad argument prints the cause and then pages of usage text.
    std::optional<std::string> error_line;
};

// The failure classification. "out_of_memory" when a line of the ring shows the GPU running out
// of memory, else `default_code`.
std::string failure_code(const RecentOutput& output, const std::string& default_code);
// `message` with the out-of-memory advice, or with ": " and the newest error line, or unchanged.
std::string failure_message(const RecentOutput& output, const std::string& message);

// What the engine and the output readers of its processes share: the ring of recent lines with
// the newest error line, the progress pair and the engine log. Each process gets a generation
// number when it starts; a reader feeds the ring and the pair only while its process is the
// current one, so the late lines of a stopped process never mix with the next one's (they still
// reach the engine log).
//
// The lock is held for one append, one update, a clear, one read of the pair or one copy of the
// ring; the engine log is written after it is released. Thread-safe.
class EngineOutput {
public:
    explicit EngineOutput(log::Logger out);
    EngineOutput(const EngineOutput&) = delete;
    EngineOutput& operator=(const EngineOutput&) = delete;

    // A new process is about to start: empties the ring and the error line and gives its
    // generation number.
    std::uint64_t begin_process();
    // One complete output line of the process `generation`: decoded as UTF-8 (invalid bytes
    // replaced), trailing white space removed; empty lines are skipped; a progress line only
    // sets the pair; any other line joins the ring and the engine log (as data).
    void take_line(std::uint64_t generation, std::string_view raw);
    // The reader of `generation` reached the end of the output.
    void reader_finished(std::uint64_t generation);
    // Blocks until the reader of `generation` has reached the end of the output, at most
    // `limit`; true when it has.
    bool wait_reader(std::uint64_t generation, Seconds limit);
    // Blocks until the reader of `generation` has taken every byte that was in its pipe when
    // called (or has ended), at most `limit`; true when it has. A live process answers over
    // HTTP as soon as it has printed its lines, and its reader may not have passed them on yet:
    // a failure is worded from the output only after this.
    bool catch_up(std::uint64_t generation, Seconds limit);

    // The pipe the reader of `generation` is about to read (until reader_finished), told before
    // the reader starts so that a catch-up never misses it. Each read and the handling of what
    // it gave happen under `reading()`: holding it, the bytes left in the pipe are all that is
    // not yet handled (and the reader takes no more of them).
    void reader_started(std::uint64_t generation, int fd);
    std::unique_lock<std::mutex> reading() { return std::unique_lock(reading_lock_); }

    std::vector<std::string> tail() const;
    RecentOutput recent() const;
    std::optional<Progress> progress() const;
    void reset_progress();

private:
    log::Logger out_;
    mutable std::mutex output_lock_;  // guards tail_, error_line_, progress_, current_
    std::deque<std::string> tail_;
    std::optional<std::string> error_line_;
    std::optional<Progress> progress_;
    std::uint64_t current_ = 0;

    std::mutex reading_lock_;  // held by a reader for one read and its lines; guards pipes_
    std::map<std::uint64_t, int> pipes_;

    std::mutex readers_mutex_;  // guards finished_
    std::condition_variable reader_done_;
    std::set<std::uint64_t> finished_;
};

// The body of an "engine-output" thread: reads `fd` (the merged output of one engine process)
// in reads of at most OUTPUT_READ_SIZE bytes until it ends, feeding whole lines to `output`
// (register `fd` with output->reader_started first for catch-ups to see it). Never throws.
void pump_output(const std::shared_ptr<EngineOutput>& output, std::uint64_t generation,
                 platform::UniqueFd fd);

}  // namespace image_server::engine
