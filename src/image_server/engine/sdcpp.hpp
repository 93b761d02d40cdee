// The stable-diffusion.cpp engine: runs the engine program ("sd-server") of one engine build as a
// child process, talks to it over its loopback HTTP API, and classifies its failures from what
// it prints.
//
//   start(profile)   under the engine lock: reuse, stop, model-file check, spawn on a free
//                    loopback port (once more on another port when the first was taken),
//                    readiness probe, warm-up job, one fall-back to the processor
//   generate(...)    without the lock: submit one job, poll it, report progress, cancel
//   stop()           under the engine lock: close the client, terminate, wait, kill, wait
//
// Threads: everything runs on the event loop except the "engine-output" reader, one detached
// thread per engine process, which shares only an EngineOutput (the ring of recent lines, the
// progress pair and the engine log) with the engine, through a shared pointer, so a reader that
// outlives its engine touches nothing that has gone. The spawn runs on a worker thread (the
// fork and exec take tens of milliseconds on a loaded machine); the waits for the engine
// program's exit hold no thread at all (platform/process_async.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_server/async/event.hpp"
#include "image_server/async/mutex.hpp"
#include "image_server/async/task.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/core/log.hpp"
#include "image_server/core/timings.hpp"
#include "image_server/engine/base.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/engine/output.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/store/models.hpp"
#include "image_server/util/json.hpp"

namespace image_server::net {
class LoopbackClient;
}

namespace image_server::engine {

// Tuning flags of an engine build, from the build table ("cuda": "--vae-conv-direct",
// "--sage-attn"; "vulkan": "--vae-conv-direct"; nothing for the others).
const std::vector<std::string>& backend_tuning(const std::string& backend);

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

// Seams for tests: every wait, where device listings come from, and the choice of port.
struct EngineOptions {
    Timings timings{};
    // Used for the Vulkan device listing (its time-out is timings.list_devices_timeout).
    EngineBuilds builds{};
    // How long an engine's reader may take to pass on output lines (a dead engine's last ones,
    // or what a live one printed before it answered) before a failure is worded from them.
    Seconds output_drain_wait{1.0};
    // Gives the loopback port for each engine process; platform::free_loopback_port when empty.
    std::function<int()> free_port;
    // Called on the loop whenever a failed job waits for the output reader to catch up (a test
    // holds the reader back until then).
    std::function<void()> on_catch_up;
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
    std::optional<std::string> backend() const override { return backend_; }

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
    // The ring with the newest error line of the current process.
    RecentOutput recent_output() const { return output_->recent(); }
    // What the engine and its output readers share.
    const std::shared_ptr<EngineOutput>& output() const { return output_; }

    const std::filesystem::path& binary() const { return binary_; }
    const ModelStore& store() const { return store_; }
    const std::vector<std::string>& extra_args() const { return extra_args_; }
    const std::optional<std::string>& device() const { return device_; }
    const std::optional<double>& gpu_memory_gb() const { return gpu_memory_gb_; }
    const std::optional<double>& max_vram_gb() const { return max_vram_gb_; }
    const std::optional<double>& load_seconds() const { return load_seconds_; }
    // None until the first command line is built; then the device arguments of every later one.
    const std::optional<std::vector<std::string>>& device_args() const { return device_args_; }

private:
    async::Task<std::vector<std::string>> resolve_device_args();
    std::vector<std::string> low_vram_args(const ModelProfile& profile);
    async::Task<void> spawn_and_wait(const ModelProfile& profile);
    // One engine process on `port`, up to ready; false when it exited with code 0 before it
    // answered, which the engine program does when its port is taken.
    async::Task<bool> spawn_on_port(const ModelProfile& profile, int port);
    async::Task<void> warm_up();
    async::Task<void> stop_locked(bool keep_error = false);
    // A job: submitted, then followed to its images.
    async::Task<std::vector<std::string>> run_job(Json body, async::Event& cancel,
                                                  ProgressCallback on_progress);
    // The engine's id of the job it took; EngineError when it refused it or crashed under it.
    async::Task<std::string> submit_job(net::LoopbackClient& client, const Json& body);
    // Polls the job until it ends (its images), fails, or `cancel` is set (it is cancelled in
    // the engine too), passing each new progress on.
    async::Task<std::vector<std::string>> follow_job(std::shared_ptr<net::LoopbackClient> client,
                                                     std::string job_id, async::Event& cancel,
                                                     ProgressCallback on_progress);
    async::Task<void> cancel_job(std::shared_ptr<net::LoopbackClient> client,
                                 std::string job_id);
    // Gives the reader of a process that has ended a moment to pass on its last lines.
    async::Task<void> drain_output();
    // Gives the reader of a live process a moment to pass on what the process printed before
    // it answered.
    async::Task<void> catch_up_output();
    // Either wait of the output reader of the running process, on a worker, at most
    // output_drain_wait.
    using ReaderWait = bool (EngineOutput::*)(std::uint64_t generation, Seconds limit);
    async::Task<void> wait_for_reader(ReaderWait wait);
    // The engine program died during a job: "error", and the crash worded from its output.
    async::Task<void> fail_crashed();
    // Writes how the current process ended into the engine log, once per process.
    void note_exit();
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
    bool proc_exit_noted_ = false;
    std::shared_ptr<net::LoopbackClient> client_;
    async::AsyncMutex lock_;
    std::shared_ptr<EngineOutput> output_;  // shared with the output readers
    std::optional<std::vector<std::string>> device_args_;
    std::optional<double> load_seconds_;
};

}  // namespace image_server::engine
