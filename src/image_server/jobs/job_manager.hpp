// Generation jobs: the job record, the bounded waiting list and the one GPU worker that runs the
// jobs on the engine in submission order, with idle unload, expiry of old jobs and their files,
// and the background model loads (preload, reload after a cancel, warm-up).
//
// Everything here lives on the server's event loop and uses no thread lock; only `busy()` and
// `queue_length()` may be read from other threads (the tray's status poll).
//
// One engine-use lock orders the worker and every background start: the worker holds it from the
// moment it takes a job until the job is done, and a background start that gets it while a job
// runs or waits does nothing (the next job loads its own model). So a preload or a reload never
// takes the engine away from a job, nor replaces the model under a newer one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "image_server/async/event.hpp"
#include "image_server/async/mutex.hpp"
#include "image_server/async/queue.hpp"
#include "image_server/async/task.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/core/log.hpp"
#include "image_server/core/timings.hpp"
#include "image_server/engine/base.hpp"
#include "image_server/store/catalog.hpp"

namespace image_server {

enum class JobStatus { queued, running, succeeded, failed, cancelled };
// "queued", "running", "succeeded", "failed", "cancelled".
const char* to_string(JobStatus status);

// Wall-clock seconds since the Unix epoch, with a fraction.
double wall_time();
// Monotonic-clock seconds (for idle times).
double monotonic_time();

// One generation or edit, from its submission until it expires or a client deletes it. Shared:
// the job table, the waiting list, the worker and every request handler waiting on it hold it.
struct Job {
    Job(std::string id, std::string kind, ModelProfile model, engine::GenerationRequest request);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    const std::string id;    // "job_" and 24 lower-case hexadecimal digits
    const std::string kind;  // "generation" or "edit"
    const ModelProfile model;
    const engine::GenerationRequest request;
    double created_at;
    JobStatus status = JobStatus::queued;
    std::optional<double> started_at;
    std::optional<double> finished_at;
    int progress_step = 0;
    int progress_total = 0;
    std::vector<std::filesystem::path> images;  // output files, in image order
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    async::Event cancel_event;
    async::Event done_event;  // set once the job is final

    bool finished() const;
    // Moves to a final state: status, code and message (all three), the finish time, then the
    // done event (its waiters resume through the loop, never inside this call).
    void finish(JobStatus final_status, std::optional<std::string> code = std::nullopt,
                std::optional<std::string> message = std::nullopt);
};

using JobPtr = std::shared_ptr<Job>;

// The job table: jobs by id, in submission order.
class JobTable {
public:
    JobPtr get(const std::string& id) const;
    void insert(const JobPtr& job);
    // Removes the entry; false when the id is not there.
    bool erase(const std::string& id);
    bool contains(const std::string& id) const { return index_.count(id) != 0; }
    std::size_t size() const { return order_.size(); }
    // The jobs in submission order.
    std::vector<JobPtr> list() const { return {order_.begin(), order_.end()}; }

private:
    std::list<JobPtr> order_;
    std::unordered_map<std::string, std::list<JobPtr>::iterator> index_;
};

// The file extension of an output format ("png", "jpg", "webp"), from the output format table.
const char* output_extension(engine::OutputFormat format);

// Answers the engine the jobs run on now. The service container owns the engine and replaces it
// when it switches builds (on the loop, holding the engine-use lock), so the manager asks anew
// at each use and never keeps a copy of its own past the job or start at hand.
using CurrentEngine = std::function<std::shared_ptr<engine::Engine>()>;

struct JobManagerOptions {
    int max_queue = 32;
    double idle_unload_s = 600;       // 0: never unload
    double output_ttl_s = 86400;
    double generation_timeout_s = 600;
    // The model to preload and to warm up; may throw when none can be chosen.
    std::function<ModelProfile()> default_profile;
    // Pause between housekeeping passes, and the engine's stop waits that bound shutdown.
    Timings timings{};
};

class JobManager {
public:
    // Starts nothing. Made and used on the loop of `executor`.
    JobManager(async::Executor executor, CurrentEngine current_engine,
               std::filesystem::path outputs_dir, JobManagerOptions options);
    ~JobManager();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    // The engine that runs the jobs now (see CurrentEngine).
    std::shared_ptr<engine::Engine> engine() const { return current_engine_(); }
    // Jobs that ended "succeeded" and "failed" since the start.
    int completed_count() const { return completed_count_; }
    int failed_count() const { return failed_count_; }

    const std::filesystem::path& outputs_dir() const { return outputs_dir_; }
    int max_queue() const { return options_.max_queue; }
    double idle_unload_s() const { return options_.idle_unload_s; }
    double output_ttl_s() const { return options_.output_ttl_s; }
    double generation_timeout_s() const { return options_.generation_timeout_s; }

    // Starts the tasks "gpu-worker" and "housekeeping", and "preload" when asked. Once, on the
    // loop.
    void start(bool preload = true);

    // Queues a job. QueueFullError "The queue is full ({max_queue} jobs). Try again later." when
    // `max_queue` jobs wait already (the running one does not count); nothing changes then.
    JobPtr submit(std::string kind, ModelProfile model, engine::GenerationRequest request);
    // The job of that id, or null. The table keeps every job from its submission until it
    // expires or is removed.
    JobPtr get(const std::string& id) const { return jobs_.get(id); }
    // Drops the job from the table (its output folder is the caller's to delete); false when
    // the id is not there. A job still queued or running goes on and ends as usual.
    bool remove(const std::string& id) { return jobs_.erase(id); }
    // How many jobs the table holds.
    std::size_t job_count() const { return jobs_.size(); }
    // Asks for a job's end: a queued job ends "cancelled" at once; a running one is told through
    // its cancel event; a finished one is left alone.
    void cancel(const JobPtr& job);
    // 1-based place in the waiting list; 0 when the job does not wait.
    int queue_position(const JobPtr& job) const;

    // Safe from any thread: atomic copies the loop updates at each change (a reader off the loop
    // may see a value one change old).
    int queue_length() const { return queue_length_.load(); }
    bool busy() const { return busy_.load(); }

    // The manager's tasks (worker, housekeeping, preload, reloads).
    const std::vector<async::TaskHandle>& tasks() const { return tasks_; }
    // Monotonic time of the last submission or job end: idle time is measured from it. Tests
    // move it back to stand for idle time.
    double last_activity() const { return last_activity_; }
    void set_last_activity(double value) { last_activity_ = value; }

    // Held by the worker from taking a job until it is done, and by every background start and
    // engine switch: whoever holds it may start, stop or replace the engine.
    async::AsyncMutex& engine_use_lock() { return engine_use_; }

    // Starts the engine with `profile` (or the default model) in the background: never fails
    // (failures are logged as "Could not load the model: ..."), and does nothing when, once it
    // holds the engine-use lock, a job runs or waits or has been taken since the call.
    async::Task<void> reload(std::optional<ModelProfile> profile = std::nullopt);

    // One pass of the upkeep (the housekeeping task runs them every interval).
    async::Task<void> maybe_unload();
    // Drops the finished jobs older than the time to live, and their folders, and the folders no
    // job names that are as old. The disk is read and changed on worker threads.
    async::Task<void> expire_old_jobs();

    // The end: queued jobs end "cancelled" ("server_shutdown"), the running job is told to
    // cancel, the tasks are cancelled and awaited (bounded by the engine's stop waits), a job
    // still unfinished then ends like the queued ones, and the engine is stopped (its failure
    // reaches the caller). Once.
    async::Task<void> shutdown();

private:
    async::Task<void> worker();
    async::Task<void> run(JobPtr job);
    async::Task<void> housekeeping();
    async::Task<void> preload();
    async::Task<std::vector<std::string>> generate_with_time_limit(const JobPtr& job);
    async::Task<void> write_images(const JobPtr& job, const std::vector<std::string>& images);
    void add_reload_task(const ModelProfile& profile);
    async::Task<void> reload_unless_jobs_came(std::optional<ModelProfile> profile,
                                              std::uint64_t jobs_taken);
    void remove_pending(const JobPtr& job);
    void publish();
    void touch() { last_activity_ = monotonic_time(); }

    async::Executor executor_;
    CurrentEngine current_engine_;
    std::filesystem::path outputs_dir_;
    JobManagerOptions options_;
    log::Logger log_;

    JobTable jobs_;
    int completed_count_ = 0;
    int failed_count_ = 0;
    async::AsyncQueue<JobPtr> queue_;
    std::vector<JobPtr> pending_;
    JobPtr current_;
    double last_activity_;
    std::uint64_t jobs_taken_ = 0;  // jobs the worker has taken so far
    std::vector<async::TaskHandle> tasks_;
    async::AsyncMutex engine_use_;
    std::atomic<int> queue_length_{0};
    std::atomic<bool> busy_{false};
};

}  // namespace image_server
