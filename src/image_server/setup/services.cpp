/*
 * Holds the server's shared pieces (settings, paths, hardware, model store, the current engine and
 * the job manager) and the choices built on them. Settings are read and written under
 * settings_lock_; the engine and job manager pointers are replaced through `store` and read back
 * through `engine()` and `jobs()`. `remember` updates the settings in memory and in the file.
 * `reconfigure_engine` stops the old engine under the job manager's engine-use lock before it
 * installs the new one, and `warm_up_if_ready` reloads only when the engine is neither starting
 * nor ready.
 */
#include "image_server/setup/services.hpp"

#include "image_server/core/errors.hpp"

namespace image_server {

Services::Services(Settings settings, Paths paths, HardwareInfo hardware, ModelStore store,
                   std::shared_ptr<engine::Engine> engine, std::string backend,
                   EngineFactory engine_factory, engine::EngineBuilds builds, Timings timings)
    : settings(std::move(settings)),
      paths(std::move(paths)),
      hardware(std::move(hardware)),
      store(std::move(store)),
      builds(std::move(builds)),
      started_at(wall_time()),
      engine_factory_(std::move(engine_factory)),
      timings_(timings),
      log_(log::get("image_server.services")),
      engine_(std::move(engine)),
      backend_(std::move(backend)) {}

std::string Services::default_model_setting() const {
    std::lock_guard lock(settings_lock_);
    return settings.default_model;
}

std::string Services::backend_setting() const {
    std::lock_guard lock(settings_lock_);
    return settings.backend;
}

std::vector<ModelProfile> Services::installed_profiles() const { return store.installed_profiles(); }

ModelProfile Services::default_profile() const { return default_profile(installed_profiles()); }

ModelProfile Services::default_profile(const std::vector<ModelProfile>& installed) const {
    std::optional<std::string> build;
    // The active build counts only when an engine is installed; otherwise the profile is chosen
    // with no build.
    if (engine_installed()) build = backend_;
    return choose_profile(hardware, build, installed, default_model_setting());
}

bool Services::engine_installed() const {
    // An engine counts as installed when the current engine reports a backend.
    return engine()->backend().has_value();
}

bool Services::ready() const { return engine_installed() && !installed_profiles().empty(); }

std::vector<Warning> Services::warnings(const std::optional<ModelProfile>& profile) const {
    std::optional<ModelProfile> chosen = profile;
    if (!chosen) {
        // A RuntimeError while choosing the default is dropped, and the warnings are then worked
        // out with no profile.
        try {
            chosen = default_profile();
        } catch (const RuntimeError&) {
        }
    }
    return warnings_for(chosen ? &*chosen : nullptr);
}

std::vector<Warning> Services::warnings_for(const ModelProfile* profile) const {
    std::optional<std::string> build;
    if (engine_installed()) build = backend_;
    std::vector<Warning> out = hardware_warnings(hardware, build, profile);
    auto current = engine();
    // The CPU fallback warning goes first, and only when there is a reason that is not empty.
    if (const auto& reason = current->cpu_fallback_reason(); reason && !reason->empty())
        out.insert(out.begin(), Warning{"error", "cpu_fallback", CPU_FALLBACK_MESSAGE + *reason});
    return out;
}

std::shared_ptr<JobManager> Services::make_job_manager(async::Executor executor) {
    JobManagerOptions options;
    options.max_queue = settings.max_queue;
    // Settings converted to seconds: 30 minutes gives 1800, 24 hours gives 86400.
    options.idle_unload_s = settings.idle_unload_minutes.value() * 60;
    options.output_ttl_s = settings.output_ttl_hours.value() * 3600;
    options.generation_timeout_s = settings.generation_timeout_s.value();
    // These lambdas capture `this`, so they are valid only while this Services lives.
    options.default_profile = [this] { return default_profile(); };
    options.timings = timings_;
    auto jobs = std::make_shared<JobManager>(std::move(executor), [this] { return engine(); },
                                             paths.outputs(), std::move(options));
    // Kept so that `reconfigure_engine` and `warm_up_if_ready` can find the manager.
    jobs_.store(jobs);
    return jobs;
}

void Services::remember(const SettingsChanges& changes) {
    std::lock_guard lock(settings_lock_);
    auto apply = [&changes](Settings& target) {
        if (changes.backend) target.backend = *changes.backend;
        if (changes.default_model) target.default_model = *changes.default_model;
    };
    // Memory is updated first, and stays updated even when the file then fails.
    apply(settings);
    Settings stored;
    try {
        stored = load_settings(paths);
    } catch (const InvalidConfig& e) {
        // A file that went bad under a running server is that request's failure, not the end
        // of the server.
        throw RuntimeError(e.message());
    }
    // The same changes are applied to the settings read from the file, so every other value in the
    // file is kept as stored rather than overwritten from memory.
    apply(stored);
    save_settings(paths, stored);
}

async::Task<void> Services::reconfigure_engine() {
    // Without a factory no new engine can be made, so the engine never switches.
    if (!engine_factory_) co_return;
    std::vector<std::string> available = engine::installed_backends(paths.bin(), builds);
    if (available.empty()) co_return;
    std::string target;
    try {
        // The saved setting may name a build that is not installed; the choice then falls back to
        // the automatic one.
        target = choose_backend(hardware, available, backend_setting());
    } catch (const RuntimeError&) {
        target = choose_backend(hardware, available);
    }
    // Same build and already installed: nothing to do.
    if (target == backend_ && engine_installed()) co_return;
    std::shared_ptr<JobManager> manager = jobs();
    // Postponed, not retried here; a later call decides again.
    if (manager && (manager->busy() || manager->queue_length() > 0)) {
        log_->info("Engine switch to {} postponed: jobs are running", target);
        co_return;
    }
    log_->info("Switching engine to {}", target);
    // Held across the stop: a job submitted meanwhile waits in the queue and then runs on the
    // new engine, never on the old one.
    std::optional<async::AsyncMutex::Guard> engine_use;
    // The lock is taken only when a job manager exists; the guard is released when the coroutine
    // ends.
    if (manager) engine_use.emplace(co_await manager->engine_use_lock().lock());
    std::shared_ptr<engine::Engine> old = engine();
    // The old engine is fully stopped before its replacement is made, so the two never run side by
    // side.
    co_await old->stop();
    std::shared_ptr<engine::Engine> replacement = engine_factory_(target);
    engine_.store(replacement);
    backend_ = target;
}

async::Task<void> Services::warm_up_if_ready() {
    std::shared_ptr<JobManager> manager = jobs();
    // Skipped when set-up is incomplete, there is no manager, or a job is running.
    if (!ready() || !manager || manager->busy()) co_return;
    engine::EngineState state = engine()->state();
    // Only an engine in another state is reloaded, so a start already under way is not repeated.
    if (state == engine::EngineState::starting || state == engine::EngineState::ready) co_return;
    co_await manager->reload();
}

}  // namespace image_server
