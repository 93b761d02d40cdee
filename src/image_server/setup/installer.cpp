/*
 * Runs one engine or model download at a time on a detached thread, keeping the record, the cancel
 * flag and a thread count in a State shared with that thread. A request checks its input and the
 * disk, then `start` opens the record through `begin` and launches `run`, which calls the work
 * with a progress callback. `report` throws TaskCancelled once the flag is set, and `end` closes
 * the record. On success the choice is saved and `after` hands the engine switch and warm-up to
 * the event loop. `shutdown` clears the loop pointer, sets the flag and waits for the count to
 * reach zero.
 */
#include "image_server/setup/installer.hpp"

#include <condition_variable>
#include <system_error>

#include "image_server/async/task.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/util/text.hpp"

namespace image_server {

namespace fs = std::filesystem;

namespace {

// Thrown by the progress report after a cancel, to unwind the download code. Not a
// std::exception, so no handler of ordinary failures on the way can take it for one.
struct TaskCancelled {};

}  // namespace

const std::vector<EngineInfo>& engine_info() {
    // Built once on the first call (a static local, initialized thread-safely), so the returned
    // reference stays valid for the rest of the program.
    static const std::vector<EngineInfo> table = [] {
        std::vector<EngineInfo> out;
        for (const EngineBuild& build : ENGINE_BUILDS)
            out.push_back({std::string(build.name), std::string(build.label),
                           std::string(build.description), build.approx_size_bytes});
        return out;
    }();
    return table;
}

EngineInfo engine_info_for(const std::string& backend) {
    for (const EngineInfo& row : engine_info())
        if (row.id == backend) return row;
    // A backend absent from the table gets size 0, so its disk check then asks for the margin
    // alone.
    return EngineInfo{backend, backend, "", 0};
}

// What the installer shares with its task's thread.
struct Installer::State {
    std::mutex lock;  // guards task, loop and threads
    // Atomic, so `report` can test it without the lock; set by `cancel` and `shutdown`, cleared by
    // `begin`.
    std::atomic<bool> cancel{false};
    // Stays null until the first task; after a task ends it keeps that task's record, so `task()`
    // can still show the outcome.
    Json task = nullptr;
    async::EventLoop* loop = nullptr;  // null once shutdown has closed the hand-off
    // Counted from `begin` until `run` ends, or until a failed thread start undoes it; `shutdown`
    // waits for zero.
    int threads = 0;
    std::condition_variable thread_ended;
    log::Logger log = log::get("image_server.installer");

    // Runs the follow-up of a finished task on the loop: directly when called on it, through the
    // loop's thread-safe hand-off otherwise. RuntimeError once the loop is closed.
    void after(std::shared_ptr<Services> svc) {
        // Takes the Services by shared ownership, so the container lives as long as the coroutine.
        auto follow_up = [](std::shared_ptr<Services> svc) -> async::Task<void> {
            co_await svc->reconfigure_engine();
            co_await svc->warm_up_if_ready();
        };
        // The lock is held across the check and the hand-off, so `shutdown` cannot clear `loop`
        // between them.
        std::lock_guard guard(lock);
        if (!loop) throw RuntimeError("Event loop is closed");
        if (loop->in_loop_thread()) {
            async::spawn(loop->executor(), "setup-follow-up", follow_up(std::move(svc)));
            return;
        }
        // The executor is copied out under the lock, so the posted callback never reads `loop`,
        // which may be null by the time it runs.
        async::Executor executor = loop->executor();
        loop->call_soon_threadsafe([executor, svc, follow_up]() mutable {
            async::spawn(executor, "setup-follow-up", follow_up(std::move(svc)));
        });
    }

    // Opens the record of a new task, "running", for a thread about to start; SetupBusy while
    // another task runs.
    void begin(const std::string& kind, const std::string& target, std::uint64_t total) {
        std::lock_guard guard(lock);
        // Only a running record refuses; a record that is done, cancelled or in error is replaced.
        if (task.is_object() && task["state"] == "running")
            throw SetupBusy("Already downloading " + task["target"].get<std::string>());
        // Cleared here, so a cancel aimed at the previous task does not stop this one.
        cancel = false;
        Json record = Json::object();
        record["kind"] = kind;
        record["target"] = target;
        record["state"] = "running";
        record["phase"] = "downloading";
        record["file"] = nullptr;
        record["done"] = 0;
        record["total"] = total;
        record["error"] = nullptr;
        record["started_at"] = wall_time();
        task = std::move(record);
        // Counted before the thread exists, so a shutdown that comes right after the start still
        // waits for it.
        ++threads;
    }

    // A progress report of the running task; TaskCancelled once a cancel has been asked for.
    void report(bool engine_task, const std::string& file, std::uint64_t done, std::uint64_t total,
                bool verifying) {
        // The throw unwinds the download code back into the TaskCancelled handler of `run`.
        if (cancel) throw TaskCancelled{};
        std::lock_guard guard(lock);
        task["file"] = file;
        task["done"] = done;
        // For an engine task the total is at least 1; an asset that reports a total of 0 is
        // recorded as 1.
        task["total"] = engine_task ? std::max<std::uint64_t>(total, 1) : total;
        task["phase"] = verifying ? "verifying" : "downloading";
    }

    // Ends the task's record: "done", "cancelled", or "error" with its message.
    void end(const char* final_state, std::optional<std::string> error) {
        std::lock_guard guard(lock);
        // The phase takes the final state too, so a finished record reads, for example, state and
        // phase "cancelled"; "error" stays null unless a message is given.
        task["state"] = final_state;
        task["phase"] = final_state;
        if (error) task["error"] = *error;
    }

    // The thread of a task: the work with its progress reports, the follow-up once the item is
    // in place, and the end of the record whatever happens.
    void run(const std::string& kind, const std::string& target, const Work& work,
             const std::function<void()>& on_success) {
        platform::set_thread_name("setup-" + kind);
        const bool engine_task = kind == "engine";
        // Captures the State by pointer; the thread's lambda holds the shared_ptr that keeps it
        // alive.
        auto progress = [this, engine_task](const std::string& name, std::uint64_t done, std::uint64_t total,
                                            bool verifying) { report(engine_task, name, done, total, verifying); };
        try {
            work(progress);
            // Inside the try, so a failure to save the choice or a closed loop in `after` turns a
            // finished download into an "error" record.
            on_success();
            end("done", std::nullopt);
            log->info("Setup: {} {} installed", kind, target);
        } catch (const TaskCancelled&) {
            end("cancelled", std::nullopt);
            log->info("Setup: {} {} download cancelled", kind, target);
        } catch (const std::exception& e) {
            log::log_with_error(log, spdlog::level::err, "Setup: " + kind + " " + target + " failed",
                                std::current_exception());
            end("error", std::string(e.what()));
        } catch (const InvalidConfig& e) {
            end("error", e.message());
        }
        // Once the record is closed, the count drops under the lock and any `shutdown` waiting for
        // it wakes up.
        std::lock_guard guard(lock);
        --threads;
        thread_ended.notify_all();
    }
};

Installer::Installer(std::shared_ptr<Services> services, async::EventLoop& loop,
                     FreeSpaceProbe free_space)
    : svc_(std::move(services)),
      free_space_(free_space ? std::move(free_space) : FreeSpaceProbe(platform::free_disk_bytes)),
      state_(std::make_shared<State>()) {
    state_->loop = &loop;
}

// A limit of zero asks the task to stop and closes the hand-off without waiting; a thread still
// running keeps the State alive through its own shared_ptr.
Installer::~Installer() { shutdown(Seconds(0)); }

void Installer::shutdown(Seconds limit) {
    std::unique_lock guard(state_->lock);
    // Cleared first, so a task that finishes from now on gets a RuntimeError from `after` and ends
    // as "error" instead of posting to a loop that may be gone.
    state_->loop = nullptr;
    if (state_->task.is_object() && state_->task["state"] == "running") state_->cancel = true;
    // Returns as soon as the count is zero or the limit passes; with a limit of zero the count is
    // checked only once.
    state_->thread_ended.wait_for(guard, limit, [this] { return state_->threads == 0; });
}

// ---- recommendations and the disk ----

std::optional<std::string> Installer::recommended_backend() const {
    std::vector<std::string> installable = engine::installable_backends(svc_->builds);
    if (installable.empty()) return std::nullopt;
    return choose_backend(svc_->hardware, installable, "auto");
}

std::string Installer::backend_for_fit() const {
    if (svc_->engine_installed()) return svc_->backend();
    // With no engine installed and nothing installable, the advice is for "cpu".
    return recommended_backend().value_or("cpu");
}

ModelProfile Installer::recommended_model() const {
    std::vector<ModelProfile> all(PROFILES.begin(), PROFILES.end());
    return choose_profile(svc_->hardware, backend_for_fit(), all, "auto");
}

std::uint64_t Installer::disk_free() const {
    try {
        return free_space_(svc_->paths.root);
    } catch (const std::exception&) {
        // A probe that throws reads as 0, which `check_disk` takes to mean "unmeasured".
        return 0;
    }
}

std::uint64_t Installer::model_bytes_needed(const ModelProfile& profile) const {
    std::uint64_t needed = 0;
    for (const ModelFile& file : profile.files)
        if (!svc_->store.is_present(file)) needed += file.size;
    return needed;
}

void Installer::check_disk(std::uint64_t needed, const std::string& what) const {
    std::uint64_t free = disk_free();
    // A free count of 0 means the drive could not be measured, so the check is skipped rather than
    // refusing every download.
    if (free == 0) return;
    // Example: 3 GB needed plus the 1 GB margin is 4 GB, more than 3.5 GB free, so it is refused
    // with "it needs 3.0 GB and the drive has 3.5 GB free"; the message leaves the margin out.
    if (needed + DISK_MARGIN_BYTES > free)
        throw InvalidArgument("Not enough disk space for " + what + ": it needs " +
                              util::format_fixed(static_cast<double>(needed) / 1e9, 1) +
                              " GB and the drive has " +
                              util::format_fixed(static_cast<double>(free) / 1e9, 1) +
                              " GB free. Free up space (or reinstall to a bigger drive) and try "
                              "again.");
}

// ---- the task record ----

Json Installer::task() const {
    std::lock_guard guard(state_->lock);
    // Returns a copy made under the lock, so the caller never reads the record while the task's
    // thread writes it.
    return state_->task;
}

// ---- set-up tasks ----

void Installer::install_engine(const std::string& backend) {
    std::vector<std::string> installable = engine::installable_backends(svc_->builds);
    // Checked before anything else, so a build this platform cannot install never reaches the disk
    // check or the task record.
    if (std::find(installable.begin(), installable.end(), backend) == installable.end())
        throw InvalidArgument("Engine '" + util::echoed(backend) + "' is not available on this platform");
    std::shared_ptr<Services> svc = svc_;
    std::shared_ptr<State> state = state_;
    // Holds the Services and the State by shared ownership, so it can still run on the task's
    // thread after the Installer is gone.
    auto finish = [svc, state, backend] {
        svc->remember(SettingsChanges{backend, std::nullopt});
        state->after(svc);
    };
    std::vector<std::string> installed = engine::installed_backends(svc_->paths.bin(), svc_->builds);
    // Already installed: no thread is started and the record is left as it was; the choice is
    // saved and the follow-up scheduled on the calling thread, so their errors reach the caller.
    if (std::find(installed.begin(), installed.end(), backend) != installed.end()) return finish();

    std::uint64_t size = engine_info_for(backend).approx_size_bytes;
    check_disk(size, "this engine");
    fs::path bin = svc_->paths.bin();
    // Copied so the thread's lambda owns everything it uses.
    engine::EngineBuilds builds = svc_->builds;
    start("engine", backend, size,
          [bin, backend, builds](const auto& progress) {
              engine::install(
                  bin, backend,
                  [&progress](const std::string& asset, std::uint64_t done, std::uint64_t total) {
                      // Engine assets never report a verifying phase.
                      progress(asset, done, total, false);
                  },
                  builds);
          },
          finish);
}

void Installer::install_model(const std::string& model_id) {
    auto found = PROFILES.find(model_id);
    if (found == PROFILES.end()) throw InvalidArgument("Unknown model '" + util::echoed(model_id) + "'");
    // A copy, so the lambdas own the profile rather than pointing into the catalog.
    const ModelProfile profile = *found;
    std::shared_ptr<Services> svc = svc_;
    std::shared_ptr<State> state = state_;
    auto finish = [svc, state, profile](bool make_default) {
        if (make_default) svc->remember(SettingsChanges{std::nullopt, profile.id});
        state->after(svc);
    };
    // An installed model is made the default whatever its auto_select says.
    if (svc_->store.status(profile).installed()) return finish(true);

    check_disk(model_bytes_needed(profile), profile.name);
    // Bytes counted per file: present files in full from the start.
    auto sizes = std::make_shared<std::vector<std::pair<std::string, std::uint64_t>>>();
    // Example: file A of 2 GB present and file B of 3 GB missing start as {A: 2 GB, B: 0}.
    for (const ModelFile& file : profile.files)
        sizes->emplace_back(file.filename(), svc_->store.is_present(file) ? file.size : 0);
    ModelStore store = svc_->store;
    start("model", model_id, profile.total_size(),
          [store, profile, sizes](const auto& progress) {
              // Each report replaces the count of its own file and re-adds them all: B reporting 1
              // GB done gives 3 GB of 5 GB.
              store.download(profile, [&](const ModelFile& file, std::uint64_t done, std::uint64_t) {
                  std::uint64_t sum = 0;
                  for (auto& [name, counted] : *sizes) {
                      if (name == file.filename()) counted = done;
                      sum += counted;
                  }
                  // The phase turns to "verifying" once a file's done count reaches its size.
                  progress(file.filename(), sum, profile.total_size(), done >= file.size);
              });
          },
          [finish, auto_select = profile.auto_select] { finish(auto_select); });
}

bool Installer::cancel() {
    std::lock_guard guard(state_->lock);
    // False when no task has run or the last one has already ended.
    if (!state_->task.is_object() || state_->task["state"] != "running") return false;
    // The thread only notices at its next progress report.
    state_->cancel = true;
    return true;
}

void Installer::start(const std::string& kind, const std::string& target, std::uint64_t total,
                      Work work, std::function<void()> on_success) {
    std::shared_ptr<State> state = state_;
    // Throws SetupBusy before any thread exists, and leaves the record untouched when it does.
    state->begin(kind, target, total);
    try {
        // Detached: shutdown waits for it through the thread count, never through a join.
        std::thread([state, kind, target, work = std::move(work), on_success = std::move(on_success)] {
            state->run(kind, target, work, on_success);
        }).detach();
    } catch (const std::system_error& e) {
        // Never "running" for ever: the next request would be refused as busy.
        state->end("error", std::string("Could not start the set-up task: ") + e.what());
        {
            std::lock_guard guard(state->lock);
            --state->threads;
        }
        // A shutdown may already wait for the count to reach zero.
        state->thread_ended.notify_all();
        state->log->error("Setup: {} {} failed: could not start its thread: {}", kind, target,
                          e.what());
    }
}

}  // namespace image_server
