// The service container: the one object that ties the settings, the data folder, the hardware
// record, the model store, the current engine and the job manager together. Request handlers,
// the set-up installer and the tray's status thread reach shared state only through it.
//
// Threads: the event loop uses everything; the set-up thread calls `remember`; the tray's status
// thread reads `ready()`, `engine_installed()`, `installed_profiles()`, `engine()` (and its state)
// and `jobs()` (its busy flag and queue length). `engine` and `jobs` are replaced only on the
// loop and published as atomically replaced shared references; the settings fields that set-up
// changes (`backend`, `default_model`) are read and written under the settings lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "image_server/async/task.hpp"
#include "image_server/core/log.hpp"
#include "image_server/engine/base.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/hardware/probe.hpp"
#include "image_server/jobs/job_manager.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/store/config.hpp"
#include "image_server/store/models.hpp"
#include "image_server/store/paths.hpp"

namespace image_server {

// Builds the engine of an installed engine build.
using EngineFactory = std::function<std::shared_ptr<engine::Engine>(const std::string& backend)>;

// The settings fields that set-up saves; a field left empty is not changed.
struct SettingsChanges {
    std::optional<std::string> backend;
    std::optional<std::string> default_model;
};

class Services {
public:
    // `engine` is the engine of the chosen installed build (`backend` its name), or the
    // placeholder NoEngine with `backend` "none". `builds` says where engine builds come from
    // and which platform's rows apply (tests point it at a local server); `timings` are the job
    // manager's.
    Services(Settings settings, Paths paths, HardwareInfo hardware, ModelStore store,
             std::shared_ptr<engine::Engine> engine, std::string backend,
             EngineFactory engine_factory = {}, engine::EngineBuilds builds = {},
             Timings timings = {});
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // The live settings, with the one-run overrides applied in memory. `backend` and
    // `default_model` change only through `remember` (under the settings lock).
    Settings settings;
    const Paths paths;
    const HardwareInfo hardware;
    const ModelStore store;
    const engine::EngineBuilds builds;
    const double started_at;

    // Safe from any thread: whole objects, old or new, never torn. The container is the one
    // owner of the current engine: the job manager asks it here at each use.
    std::shared_ptr<engine::Engine> engine() const { return engine_.load(); }
    std::shared_ptr<JobManager> jobs() const { return jobs_.load(); }
    // The build name of the current engine, or "none" with the placeholder. On the loop.
    const std::string& backend() const { return backend_; }

    // The catalog profiles whose files are all present, in catalog order, as the model store
    // keeps track of them (exact: see ModelStore::installed_profiles).
    std::vector<ModelProfile> installed_profiles() const;
    // The same list, shared: the same object while it holds (see ModelStore::installed).
    std::shared_ptr<const std::vector<ModelProfile>> installed() const { return store.installed(); }
    // The model of a request that names none. RuntimeError when no model is installed or the
    // default-model setting names one that is not.
    ModelProfile default_profile() const;
    // The same, among `installed` (what installed_profiles() has just answered).
    ModelProfile default_profile(const std::vector<ModelProfile>& installed) const;
    // The current engine is a real one, not the placeholder.
    bool engine_installed() const;
    // An engine build and at least one model are installed.
    bool ready() const;
    // The hardware advice for the current build and `profile` (the default model when none is
    // given, or no model when there is no default), the processor fall-back first when it
    // applies.
    std::vector<Warning> warnings(const std::optional<ModelProfile>& profile = std::nullopt) const;
    // The same for `profile` exactly (null: no model).
    std::vector<Warning> warnings_for(const ModelProfile* profile) const;

    // Builds the job manager from the settings, running its jobs on engine(), keeps it and
    // returns it. Once, on the loop.
    std::shared_ptr<JobManager> make_job_manager(async::Executor executor);

    // Sets the fields on the live settings and saves them into the settings file as it stands
    // now (the one-run overrides stay out of it). From any thread. A settings file that can no
    // longer be read fails as an ordinary failure (RuntimeError), never as one that ends the
    // program.
    void remember(const SettingsChanges& changes);

    // Switches to the build that the settings prefer among the installed ones, unless nothing
    // changes or jobs run or wait. Holds the job manager's engine-use lock across the stop of the
    // old engine, so a job submitted meanwhile runs on the new one. On the loop.
    async::Task<void> reconfigure_engine();
    // Loads the default model when the server is ready, no job runs and the engine is neither
    // loading nor loaded. On the loop; never fails because of the engine.
    async::Task<void> warm_up_if_ready();

    // The "cpu_fallback" warning's text before the engine's reason.
    static constexpr const char* CPU_FALLBACK_MESSAGE =
        "Your GPU could not run the model, so the server switched to the processor (minutes per "
        "image). Try the Vulkan engine or the Q4 model. Details: ";

    // The default-model setting ("auto" or a model id), under the settings lock.
    std::string default_model_setting() const;

private:
    std::string backend_setting() const;

    mutable std::mutex settings_lock_;
    EngineFactory engine_factory_;
    Timings timings_;
    log::Logger log_;
    std::atomic<std::shared_ptr<engine::Engine>> engine_;
    std::atomic<std::shared_ptr<JobManager>> jobs_;
    std::string backend_;
};

}  // namespace image_server
