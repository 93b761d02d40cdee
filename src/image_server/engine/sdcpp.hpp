// The stable-diffusion.cpp engine: runs the engine program ("sd-server") of one engine build as a
// child process, talks to it over its loopback HTTP API, and classifies its failures from what
// it prints.
//
//   start(profile)   under the engine lock: reuse, stop, model-file check, spawn on a free
//                    loopback port, readiness probe, warm-up job, one fall-back to the processor
//   generate(...)    without the lock: submit one job, poll it, report progress, cancel
//   stop()           under the engine lock: close the client, terminate, wait, kill, wait
//
// Threads: everything runs on the event loop except the "engine-output" reader, one detached
// thread per engine process, which shares only an EngineOutput (the ring of recent lines, the
// progress pair and the engine log) with the engine, through a shared pointer, so a reader that
// outlives its engine touches nothing that has gone.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "image_server/async/event.hpp"
#include "image_server/async/mutex.hpp"
#include "image_server/async/task.hpp"
#include "image_server/catalog.hpp"
#include "image_server/engine/base.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/errors.hpp"
#include "image_server/log.hpp"
#include "image_server/models.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/timings.hpp"
#include "image_server/util/json.hpp"

namespace image_server::http {
class LoopbackClient;
}

namespace image_server::engine {

// A progress-bar line of the engine program: a bar, the step, "/", the total, a dash.
inline constexpr const char* PROGRESS_PATTERN = R"(\|\s*(\d+)/(\d+)\s*-)";
// A line that reports a GPU memory allocation failure (letter case ignored).
inline constexpr const char* OOM_PATTERN =
    "out of memory|OutOfDeviceMemory|failed to allocate|cudaMalloc failed";
// What a failure message gets when the output shows that the GPU ran out of memory.
inline constexpr const char* OOM_ADVICE =
    ": the GPU ran out of memory. Try a smaller image size, a smaller model (such as FLUX.2 "
    "[klein] Q4), or close other GPU-heavy apps.";
// Lines kept of the engine program's recent output.
inline constexpr std::size_t TAIL_LINES = 80;
// Largest single read of the output pipe.
inline constexpr std::size_t OUTPUT_READ_SIZE = 4096;
inline constexpr const char* ENGINE_OUTPUT_LOGGER = "image_server.engine.output";

// Tuning flags of an engine build ("cuda": "--vae-conv-direct", "--sage-attn"; "vulkan":
// "--vae-conv-direct"; nothing for the others).
const std::vector<std::string>& backend_tuning(const std::string& backend);

// The destination of the engine log: "engine.log" in `logs_dir` (created when missing), rotated
// at 5000000 bytes with two numbered backups, "time message" records.
spdlog::sink_ptr engine_log_sink(const std::filesystem::path& logs_dir);
// The logger of the engine program's output: the engine log at INFO, and nowhere else. The
// first call in the process fixes the file; later calls give the same logger.
log::Logger engine_logger(const std::filesystem::path& logs_dir);

// The failure classification, on a copy of the recent output lines.
// "out_of_memory" when a line matches OOM_PATTERN, else `default_code`.
std::string failure_code(const std::vector<std::string>& tail, const std::string& default_code);
// `message` with the out-of-memory advice, or with ": " and the newest line that holds "error"
// in any letter case, or unchanged.
std::string failure_message(const std::vector<std::string>& tail, const std::string& message);

struct Progress {
    int step = 0;
    int total = 0;
    bool operator==(const Progress&) const = default;
};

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

// What the engine and the output readers of its processes share: the ring of recent lines, the
// progress pair and the engine log. Each process gets a generation number when it starts; a
// reader feeds the ring and the pair only while its process is the current one, so the late
// lines of a stopped process never mix with the next one's (they still reach the engine log).
//
// The lock is held for one append, one update, a clear, one read of the pair or one copy of the
// ring; the engine log is written after it is released. Thread-safe.
class EngineOutput {
public:
    explicit EngineOutput(log::Logger out);
    EngineOutput(const EngineOutput&) = delete;
    EngineOutput& operator=(const EngineOutput&) = delete;

    // A new process is about to start: empties the ring and gives its generation number.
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

    std::vector<std::string> tail() const;
    std::optional<Progress> progress() const;
    void reset_progress();
    const log::Logger& logger() const { return out_; }

private:
    log::Logger out_;
    mutable std::mutex output_lock_;  // guards tail_, progress_, current_
    std::deque<std::string> tail_;
    std::optional<Progress> progress_;
    std::uint64_t current_ = 0;

    std::mutex readers_mutex_;  // guards finished_
    std::condition_variable reader_done_;
    std::set<std::uint64_t> finished_;
};

// The body of an "engine-output" thread: reads `fd` (the merged output of one engine process)
// in reads of at most OUTPUT_READ_SIZE bytes until it ends, feeding whole lines to `output`.
// Never throws.
void pump_output(const std::shared_ptr<EngineOutput>& output, std::uint64_t generation,
                 platform::UniqueFd fd);

// An answer of the engine program that does not have the form the protocol expects (a body that
// is not a JSON object, a job without an id or with an id that cannot stand in a URL path, an
// image without its data). Not an EngineError: callers record it as an unexpected failure.
class MalformedAnswer : public Error {
public:
    using Error::Error;
};

// Readers of the engine program's answers (MalformedAnswer for one of the wrong form).
// The job id of a submission's answer: text of letters, digits, "_" and "-" only (or a
// non-negative integer), since it goes into URL paths.
std::string parse_job_id(const std::string& submission_body);
// The images of a completed job's record, ordered by "index" (missing: 0; equal indices keep
// the answer's order), decoded from base64. EngineError "The engine returned no images" when
// there are none.
std::vector<std::string> job_images(const Json& record);
// The message of a failed job's record; "Generation failed" when it gives none.
std::string job_error_message(const Json& record);

// Seams for tests: every wait, and where device listings come from.
struct EngineOptions {
    Timings timings{};
    // Used for the Vulkan device listing (its time-out is timings.list_devices_timeout).
    EngineBuilds builds{};
    // How long a dead engine's reader may take to pass on the last output lines before the
    // failure is worded from them.
    Seconds output_drain_wait{1.0};
};

class SdCppEngine final : public Engine {
public:
    // Starts nothing. `store` is a copy of the model store (it holds no state beyond its folder).
    // Fails only when the engine log cannot be set up.
    SdCppEngine(async::Executor executor, std::filesystem::path binary, std::string backend,
                ModelStore store, const std::filesystem::path& logs_dir,
                std::vector<std::string> extra_args = {}, std::optional<std::string> device = {},
                std::optional<double> gpu_memory_gb = {}, EngineOptions options = {});
    ~SdCppEngine() override;
    SdCppEngine(const SdCppEngine&) = delete;
    SdCppEngine& operator=(const SdCppEngine&) = delete;

    async::Task<void> start(ModelProfile profile) override;
    async::Task<void> stop() override;
    async::Task<std::vector<std::string>> generate(const GenerationRequest& request,
                                                   async::Event& cancel,
                                                   ProgressCallback on_progress = {}) override;
    Json describe() const override;

    // A process runs and has not exited (never waits).
    bool alive() const;
    // The engine runs on the processor: the "cpu" build, or device arguments that name "CPU".
    bool on_cpu() const;

    // The engine program's argument vector for `profile` on `port`, program first. Works the
    // device arguments out on its first call (a Vulkan device listing runs on a worker, once per
    // engine object) and sets max_vram_gb().
    async::Task<std::vector<std::string>> command(ModelProfile profile, int port);
    // The job request body for `request` (the lora files of the loaded profile).
    Json payload(const GenerationRequest& request) const;
    // The classification of a failure from the current process's recent output.
    std::string failure_code(const std::string& default_code) const;
    std::string failure_message(const std::string& message) const;
    // A copy of the ring of recent output lines.
    std::vector<std::string> tail() const { return output_->tail(); }

    const std::filesystem::path& binary() const { return binary_; }
    const std::string& backend() const { return backend_; }
    const ModelStore& store() const { return store_; }
    const std::vector<std::string>& extra_args() const { return extra_args_; }
    const std::optional<std::string>& device() const { return device_; }
    const std::optional<double>& gpu_memory_gb() const { return gpu_memory_gb_; }
    const std::optional<double>& max_vram_gb() const { return max_vram_gb_; }
    const std::optional<double>& load_seconds() const { return load_seconds_; }
    const std::optional<std::string>& cpu_fallback_reason() const { return cpu_fallback_reason_; }
    // None until the first command line is built; then the device arguments of every later one.
    const std::optional<std::vector<std::string>>& device_args() const { return device_args_; }

private:
    async::Task<std::vector<std::string>> resolve_device_args();
    std::vector<std::string> low_vram_args(const ModelProfile& profile);
    async::Task<void> spawn_and_wait(const ModelProfile& profile);
    async::Task<void> warm_up();
    async::Task<void> stop_locked(bool keep_error = false);
    async::Task<std::vector<std::string>> run_job(Json body, async::Event& cancel,
                                                  ProgressCallback on_progress);
    async::Task<void> cancel_job(std::shared_ptr<http::LoopbackClient> client,
                                 std::string job_id);
    // Gives the reader of a process that has ended a moment to pass on its last lines.
    async::Task<void> drain_output();
    // The engine program died during a job: "error", and the crash worded from its output.
    async::Task<void> fail_crashed();
    [[noreturn]] void fail_start_timeout() const;

    async::Executor executor_;
    EngineOptions options_;
    log::Logger log_;

    std::filesystem::path binary_;
    std::optional<double> gpu_memory_gb_;
    std::optional<double> max_vram_gb_;
    std::string backend_;
    ModelStore store_;
    std::vector<std::string> extra_args_;
    std::optional<std::string> device_;
    log::Logger out_;
    std::unique_ptr<platform::ChildProcess> proc_;
    std::uint64_t proc_generation_ = 0;
    std::shared_ptr<http::LoopbackClient> client_;
    async::AsyncMutex lock_;
    std::shared_ptr<EngineOutput> output_;  // shared with the output readers
    std::optional<std::vector<std::string>> device_args_;
    std::optional<double> load_seconds_;
    std::optional<std::string> cpu_fallback_reason_;
};

}  // namespace image_server::engine
