/*
 * Runs submitted generation jobs one at a time on the current engine and keeps their records,
 * output folders and the loaded model in step. `submit` puts a job in the table, the waiting list
 * and the async queue. The worker pops it, takes the engine-use lock, makes it `current_`, and
 * `run` starts the model, generates under a time limit and writes the images to
 * `outputs_dir_/<id>`. Every job end goes through `Job::finish`, which sets the done event. The
 * housekeeping task unloads an idle model and expires old jobs and folders, while background
 * starts take the same lock and give up once a job has been taken, and `publish` mirrors the
 * waiting count and `current_` into atomics after each change.
 */
#include "image_server/jobs/job_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "image_server/async/blocking.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/platform/file_io.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"

namespace image_server {

namespace fs = std::filesystem;

namespace {

// Final code and messages that shutdown and cancel write into a job's end state.
constexpr const char* SHUTDOWN_CODE = job_error_code(JobErrorCode::server_shutdown);
constexpr const char* SHUTDOWN_MESSAGE = "The server is shutting down";
constexpr const char* CANCELLED_MESSAGE = "Cancelled by client";

// Each of the 12 random bytes becomes two hex digits, high nibble first, so byte 0xa7 adds "a7"
// and the id is "job_" plus 24 lower-case digits.
std::string new_job_id() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id = "job_";
    for (unsigned char byte : util::secure_random_bytes(12)) {
        id += HEX[byte >> 4];
        id += HEX[byte & 0x0f];
    }
    return id;
}

// The modification time of `path` (not following a link) in wall-clock seconds; none when it is
// gone (a job deleted while the folder is read).
std::optional<double> modified_at(const fs::path& path) {
    // `lstat` reads a link's own time, so a link in the outputs folder is never followed; an error
    // other than ENOENT is thrown.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw fs::filesystem_error("Cannot read the modification time", path,
                                   std::error_code(errno, std::generic_category()));
    }
    // Seconds and nanoseconds join into one double: tv_sec 100 and tv_nsec 500000000 give 100.5.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void remove_folder_quietly(const fs::path& path) {
    // Errors are dropped so that a folder already gone, or one only partly removable, does not
    // stop the pass.
    std::error_code ignored;
    fs::remove_all(path, ignored);  // a link is removed itself, never followed
}

// The folders in `outputs` last changed before `cutoff`. Links and files are never taken, so
// nothing outside the outputs folder can be reached through them.
std::vector<fs::path> folders_older_than(const fs::path& outputs, double cutoff) {
    std::vector<fs::path> old;
    // A missing outputs folder yields an empty list rather than letting the directory iterator
    // throw.
    if (!fs::exists(outputs)) return old;
    // `symlink_status` gives a link to a folder the type symlink, so it is skipped; an entry gone
    // before its time is read gets `cutoff`, which is not below `cutoff`, so it is not taken.
    for (const fs::directory_entry& entry : fs::directory_iterator(outputs))
        if (entry.symlink_status().type() == fs::file_type::directory &&
            modified_at(entry.path()).value_or(cutoff) < cutoff)
            old.push_back(entry.path());
    return old;
}

}  // namespace

const char* to_string(JobStatus status) {
    switch (status) {
    case JobStatus::queued: return "queued";
    case JobStatus::running: return "running";
    case JobStatus::succeeded: return "succeeded";
    case JobStatus::failed: return "failed";
    case JobStatus::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators.
    return "queued";
}

// Wall time stamps jobs and is compared with file modification times during expiry.
double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Steady time measures idleness, so a change of the system clock cannot cause or delay an unload.
double monotonic_time() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const char* output_extension(engine::OutputFormat format) {
    return engine::output_format_info(format).extension;
}

// ---- Job ----

Job::Job(std::string id, std::string kind, ModelProfile model, engine::GenerationRequest request)
    : id(std::move(id)),
      kind(std::move(kind)),
      model(std::move(model)),
      request(std::move(request)),
      created_at(wall_time()) {}

bool Job::finished() const {
    return status == JobStatus::succeeded || status == JobStatus::failed ||
           status == JobStatus::cancelled;
}

void Job::finish(JobStatus final_status, std::optional<std::string> code,
                 std::optional<std::string> message) {
    status = final_status;
    error_code = std::move(code);
    error_message = std::move(message);
    finished_at = wall_time();
    done_event.set();
}

// ---- JobTable ----

JobPtr JobTable::get(const std::string& id) const {
    // The index holds list iterators, which stay valid while other entries are inserted or erased;
    // dereferencing one gives the shared job.
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : *it->second;
}

void JobTable::insert(const JobPtr& job) {
    // Erasing first means a repeated id moves to the end and leaves no stale iterator in the
    // index.
    erase(job->id);
    order_.push_back(job);
    index_.emplace(job->id, std::prev(order_.end()));
}

bool JobTable::erase(const std::string& id) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    // The list entry goes first because `it->second` is still needed; the map entry is erased
    // after.
    order_.erase(it->second);
    index_.erase(it);
    return true;
}

// ---- JobManager ----

JobManager::JobManager(async::Executor executor, CurrentEngine current_engine,
                       fs::path outputs_dir, JobManagerOptions options)
    : executor_(std::move(executor)),
      current_engine_(std::move(current_engine)),
      outputs_dir_(std::move(outputs_dir)),
      options_(std::move(options)),
      log_(log::get("image_server.jobs")),
      last_activity_(monotonic_time()) {}

JobManager::~JobManager() {
    // Shutdown has ended the tasks; this only makes sure none can run on after the manager.
    for (const auto& task : tasks_) task.cancel();
}

void JobManager::start(bool preload) {
    tasks_.clear();
    tasks_.push_back(async::spawn(executor_, "gpu-worker", worker()));
    tasks_.push_back(async::spawn(executor_, "housekeeping", housekeeping()));
    // `this->` is needed because the parameter `preload` hides the member coroutine.
    if (preload) tasks_.push_back(async::spawn(executor_, "preload", this->preload()));
}

JobPtr JobManager::submit(std::string kind, ModelProfile model, engine::GenerationRequest request) {
    // Only waiting jobs count, not the running one; the check comes before the job is made, so a
    // full queue changes nothing.
    if (static_cast<int>(pending_.size()) >= options_.max_queue)
        throw QueueFullError("The queue is full (" + std::to_string(options_.max_queue) +
                             " jobs). Try again later.");
    auto job = std::make_shared<Job>(new_job_id(), std::move(kind), std::move(model),
                                     std::move(request));
    // The job lives in three places: the table for lookup, `pending_` for positions and cancels,
    // `queue_` for the worker. A job cancelled while queued leaves `pending_` but stays in
    // `queue_`, and the worker skips it.
    jobs_.insert(job);
    pending_.push_back(job);
    queue_.push(job);
    // A submission resets the idle clock that `maybe_unload` measures.
    touch();
    publish();
    return job;
}

void JobManager::cancel(const JobPtr& job) {
    if (!job || job->finished()) return;
    // Set for a running job too: the engine's generate watches it, and `run` checks it right after
    // the start.
    job->cancel_event.set();
    // Only a queued job ends here; a running job's end is written by `run` once the engine gives
    // up.
    if (job->status == JobStatus::queued) {
        remove_pending(job);
        job->finish(JobStatus::cancelled, job_error_code(JobErrorCode::cancelled), CANCELLED_MESSAGE);
    }
}

int JobManager::queue_position(const JobPtr& job) const {
    auto it = std::find(pending_.begin(), pending_.end(), job);
    // The first waiting job is position 1.
    return it == pending_.end() ? 0 : static_cast<int>(it - pending_.begin()) + 1;
}

void JobManager::remove_pending(const JobPtr& job) {
    std::erase(pending_, job);
    publish();
}

void JobManager::publish() {
    // Off-loop readers use these atomics instead of the loop-only members.
    queue_length_.store(static_cast<int>(pending_.size()));
    busy_.store(current_ != nullptr);
}

async::Task<void> JobManager::worker() {
    for (;;) {
        JobPtr job = co_await queue_.pop();
        // A job cancelled in the queue was finished by `cancel`, so the worker takes the next one.
        if (job->finished()) continue;  // cancelled while it waited
        // While a background start holds the engine, the job keeps its place in the waiting
        // list (and may still be cancelled there).
        auto engine_use = co_await engine_use_.lock();
        // Checked again because the job may be cancelled while the worker waits for the lock.
        if (job->finished()) continue;
        remove_pending(job);
        current_ = job;
        // Background starts compare this counter with their snapshot to see whether a job was
        // taken after they were asked.
        ++jobs_taken_;
        publish();

        // Bookkeeping of the job's end, also when the worker itself is cancelled meanwhile.
        struct EndOfJob {
            JobManager& manager;
            const JobPtr& job;
            ~EndOfJob() {
                manager.current_.reset();
                manager.touch();
                manager.publish();
                // Cancelled jobs are counted in neither total.
                if (job->status == JobStatus::succeeded) ++manager.completed_count_;
                else if (job->status == JobStatus::failed) ++manager.failed_count_;
            }
        } end_of_job{*this, job};

        try {
            co_await run(job);
        } catch (const std::exception& e) {
            log::log_with_error(log_, spdlog::level::err, "Unexpected error in job " + job->id,
                                std::current_exception());
            job->finish(JobStatus::failed, job_error_code(JobErrorCode::internal_error), e.what());
        }
    }
}

async::Task<std::vector<std::string>> JobManager::generate_with_time_limit(const JobPtr& job) {
    // The engine's own time limits (its requests to the engine program) must not pass for the
    // generation time-out: only the limit around the whole call is that.
    auto generate = [](std::shared_ptr<engine::Engine> engine, JobPtr job)
        -> async::Task<std::vector<std::string>> {
        try {
            co_return co_await engine->generate(job->request, job->cancel_event,
                                                [job](int step, int total) {
                                                    job->progress_step = step;
                                                    job->progress_total = total;
                                                });
        } catch (const TimeoutError& e) {
            throw RuntimeError(e.what());
        }
    };
    co_return co_await async::with_timeout(generate(engine(), job),
                                           Seconds(options_.generation_timeout_s));
}

async::Task<void> JobManager::run(JobPtr job) {
    // The total starts as the requested steps until the engine's progress callback reports its
    // own.
    job->status = JobStatus::running;
    job->started_at = wall_time();
    job->progress_total = job->request.steps;

    std::vector<std::string> images;
    bool timed_out = false;
    try {
        co_await engine()->start(job->model);
        // The start is not given the cancel event, so a cancel that arrives during a long model
        // load is caught here.
        if (job->cancel_event.is_set()) throw GenerationCancelled();
        images = co_await generate_with_time_limit(job);
    } catch (const GenerationCancelled&) {
        job->finish(JobStatus::cancelled, job_error_code(JobErrorCode::cancelled), CANCELLED_MESSAGE);
        // The engine program could not interrupt the generation, so the engine stopped it:
        // load the model again in the background.
        if (engine()->state() == engine::EngineState::stopped) add_reload_task(job->model);
        co_return;
    } catch (const TimeoutError&) {
        // Only a flag is set, because `co_await` is not allowed inside a catch handler; the stop
        // happens below.
        timed_out = true;
    } catch (const EngineError& e) {
        log_->warn("Job {} failed: [{}] {}", job->id, e.code(), e.message());
        job->finish(JobStatus::failed, e.code(), e.message());
        co_return;
    }
    if (timed_out) {
        job->cancel_event.set();
        log_->warn("Job {} timed out; restarting engine", job->id);
        // The stop ends the stuck generation; the next job's `start` loads the model again.
        co_await engine()->stop();
        // With a 600 s limit the message reads "Generation took longer than 600s".
        job->finish(JobStatus::failed, job_error_code(JobErrorCode::timeout),
                    "Generation took longer than " +
                        util::format_fixed(options_.generation_timeout_s, 0) + "s");
        co_return;
    }

    // The images are written before `finish`, so a client woken by the done event finds them all
    // listed.
    co_await write_images(job, images);
    job->progress_step = job->progress_total;
    job->finish(JobStatus::succeeded);
    // One image logs "1 image", three log "3 images".
    log_->info("Job {} done in {}s ({} image{})", job->id,
               util::format_fixed(*job->finished_at - *job->started_at, 1), images.size(),
               images.size() == 1 ? "" : "s");
}

async::Task<void> JobManager::write_images(const JobPtr& job,
                                           const std::vector<std::string>& images) {
    // The folder name is the job id, which lets expiry match folders to table entries.
    const fs::path folder = outputs_dir_ / job->id;
    const std::string extension = output_extension(job->request.output_format);
    co_await async::run_blocking([&] { fs::create_directories(folder); });
    for (std::size_t index = 0; index < images.size(); ++index) {
        fs::path path = folder / (std::to_string(index) + "." + extension);
        co_await async::run_blocking([&] {
            // The files are named 0.png, 1.png, and so on; O_TRUNC overwrites a file already there
            // under that name.
            platform::File file(path, O_WRONLY | O_CREAT | O_TRUNC);
            file.write_all(images[index]);
            file.close();
        });
        // A path is recorded only after its file is fully written and closed.
        job->images.push_back(path);
    }
}

void JobManager::add_reload_task(const ModelProfile& profile) {
    // Finished handles are pruned so that repeated cancels do not make `tasks_` grow.
    std::erase_if(tasks_, [](const async::TaskHandle& task) { return task.done(); });
    tasks_.push_back(async::spawn(executor_, "reload", reload_unless_jobs_came(profile, jobs_taken_)));
}

// ---- upkeep ----

async::Task<void> JobManager::housekeeping() {
    for (;;) {
        // The sleep comes first, so the first pass runs one interval after the start.
        co_await async::sleep_for(options_.timings.housekeeping_interval);
        // A failed pass is logged and the loop goes on to the next interval.
        try {
            co_await maybe_unload();
            co_await expire_old_jobs();
        } catch (const std::exception&) {
            log::log_with_error(log_, spdlog::level::err, "Housekeeping failed",
                                std::current_exception());
        }
    }
}

async::Task<void> JobManager::maybe_unload() {
    // A zero limit disables unloading, and nothing is unloaded while a job runs or waits.
    if (options_.idle_unload_s == 0 || current_ || !pending_.empty()) co_return;
    if (engine()->state() == engine::EngineState::ready &&
        monotonic_time() - last_activity_ > options_.idle_unload_s) {
        log_->info("Idle for {} min; unloading model to free GPU memory",
                   util::format_fixed(options_.idle_unload_s / 60.0, 0));
        co_await engine()->stop();
    }
}

async::Task<void> JobManager::expire_old_jobs() {
    // With now at 100000 and a time to live of 86400, jobs that finished before 13600 expire.
    const double cutoff = wall_time() - options_.output_ttl_s;
    std::vector<fs::path> expired;
    // `list()` returns a copy, so erasing table entries inside the loop is allowed.
    for (const JobPtr& job : jobs_.list())
        if (job->finished() && job->finished_at.value_or(0.0) < cutoff) {
            jobs_.erase(job->id);
            expired.push_back(outputs_dir_ / job->id);
        }
    // The disk on workers, the job table on the loop: folders of jobs from before a restart are
    // those no job names once the scan is back.
    std::vector<fs::path> old = co_await async::run_blocking([&] {
        for (const fs::path& folder : expired) remove_folder_quietly(folder);
        return folders_older_than(outputs_dir_, cutoff);
    });
    // A folder older than the cutoff can still belong to a job in the table, for example a
    // long-running one, so its folder is kept.
    std::erase_if(old, [this](const fs::path& folder) { return jobs_.contains(folder.filename().string()); });
    if (old.empty()) co_return;
    // The second trip to a worker thread is skipped when nothing is left to delete.
    co_await async::run_blocking([&] {
        for (const fs::path& folder : old) remove_folder_quietly(folder);
    });
}

async::Task<void> JobManager::preload() { co_await reload(std::nullopt); }

async::Task<void> JobManager::reload(std::optional<ModelProfile> profile) {
    // The counter is read now, so a job taken while this start waits for the lock makes it give
    // up.
    co_await reload_unless_jobs_came(std::move(profile), jobs_taken_);
}

async::Task<void> JobManager::reload_unless_jobs_came(std::optional<ModelProfile> profile,
                                                      std::uint64_t jobs_taken) {
    try {
        auto engine_use = co_await engine_use_.lock();
        // A job that runs, waits or ran since the load was asked for loads (or loaded) its own
        // model: a background start must not take the engine from it or replace its model.
        if (current_ || !pending_.empty() || jobs_taken_ != jobs_taken) co_return;
        // `default_profile` may throw; the catch below turns that into a log line.
        ModelProfile chosen = profile ? *profile : options_.default_profile();
        co_await engine()->start(chosen);
    } catch (const std::exception& e) {
        log_->error("Could not load the model: {}", e.what());
    }
}

async::Task<void> JobManager::shutdown() {
    // These jobs stay in `queue_`, but the worker is cancelled below and never pops them.
    for (const JobPtr& job : pending_) job->finish(JobStatus::cancelled, SHUTDOWN_CODE, SHUTDOWN_MESSAGE);
    pending_.clear();
    publish();
    // A copy is kept because the worker's end-of-job guard clears `current_` when it unwinds.
    JobPtr running = current_;
    if (running) running->cancel_event.set();

    for (const auto& task : tasks_) task.cancel();
    // A task ends at its next await once cancelled; the bound only guards against one that the
    // engine keeps waiting, so the engine's stop waits are a fair limit.
    auto wait_all = [](std::vector<async::TaskHandle> tasks) -> async::Task<void> {
        // The vector is taken by value, so the frame keeps its own handles while it waits.
        for (const auto& task : tasks) co_await task.wait();
    };
    // The wait is bounded by the sum of the engine's terminate and kill waits.
    const Seconds bound = options_.timings.engine_terminate_wait + options_.timings.engine_kill_wait;
    try {
        co_await async::with_timeout(wait_all(tasks_), bound);
    } catch (const TimeoutError&) {
        log_->warn("The job tasks did not end within {}s of the shutdown",
                      util::format_fixed(bound.count(), 0));
    }
    // The client waiting for the running job gets an answer too.
    if (running && !running->finished())
        running->finish(JobStatus::cancelled, SHUTDOWN_CODE, SHUTDOWN_MESSAGE);
    // The engine is stopped last, after every task has ended or the bound has passed; its failure
    // reaches the caller.
    co_await engine()->stop();
}

}  // namespace image_server
