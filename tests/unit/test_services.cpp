// The service container: readiness, the default model, warnings, the job manager it builds,
// saving set-up choices, and switching engines after an install.
#include <gtest/gtest.h>

#include "async_helpers.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/setup/services.hpp"
#include "image_server/store/config.hpp"
#include "services_world.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using test_support::LogCapture;
using test_support::machine;
using test_support::ServicesWorld;
using test_support::until;

namespace {

const ModelProfile& klein() { return get_profile("flux2-klein-4b-q4"); }
const ModelProfile& zimage() { return get_profile("z-image-turbo-q8"); }

// Keeps generation cheap with a 256 by 256 image, 2 steps and a guidance scale of 1.0, so jobs on
// the test engines finish quickly.
engine::GenerationRequest small_request(const std::string& prompt) {
    engine::GenerationRequest r;
    r.prompt = prompt;
    r.width = 256;
    r.height = 256;
    r.steps = 2;
    r.cfg_scale = 1.0;
    return r;
}

// A placeholder engine whose stop takes until the test lets it end, and whose processor
// fall-back reason the test sets.
class TestPlaceholder final : public engine::Engine {
public:
    // When set, stop() waits on this event, so the test decides when the stop ends. When null,
    // stop() ends at once.
    async::Event* stop_gate = nullptr;
    // Counts calls to stop(). It is raised before the wait, so a test can see that a stop has
    // begun while it is still held.
    int stops = 0;
    // Sets the base class's fall-back reason, which Services puts first in its warnings.
    void set_fallback(std::string reason) { cpu_fallback_reason_ = std::move(reason); }

    std::optional<std::string> backend() const override { return backend_; }
    std::optional<std::string> backend_;
    // Always throws the setup-required error. The co_return only makes the body a coroutine.
    async::Task<void> start(ModelProfile) override {
        throw EngineError(engine::NoEngine::SETUP_REQUIRED_MESSAGE, "setup_required");
        co_return;
    }
    // The state becomes stopped only after the gate, if any, is released.
    async::Task<void> stop() override {
        ++stops;
        if (stop_gate) co_await stop_gate->wait();
        set_state(engine::EngineState::stopped);
    }
    // Any job that reaches this engine fails with "wrong_engine". A succeeded job therefore proves
    // it ran on another engine.
    async::Task<std::vector<std::string>> generate(const engine::GenerationRequest&, async::Event&,
                                                   engine::ProgressCallback) override {
        throw EngineError("the old engine ran a job", "wrong_engine");
        co_return std::vector<std::string>{};
    }
};

}  // namespace

// Services with no engine build installed: it is not ready, and its backend is "none".
TEST(Services, WithoutAnEngineBuildNothingIsReady) {
    ServicesWorld w;
    Services& svc = w.make(machine(8.0));
    EXPECT_FALSE(svc.engine_installed());
    EXPECT_FALSE(svc.ready());
    EXPECT_EQ(svc.backend(), "none");
    w.install_model(klein());
    EXPECT_FALSE(svc.ready());  // a model alone is not enough
    // The default profile resolves to the one installed model even though the service is not
    // ready.
    EXPECT_EQ(svc.default_profile().id, klein().id);
    // The hardware rules are asked with no build.
    EXPECT_EQ(svc.warnings(), hardware_warnings(svc.hardware, std::nullopt, &klein()));
}

TEST(Services, DefaultModelAndWarnings) {
    ServicesWorld w;
    w.install_engine("cpu");
    // The configured default is a model that is never installed in this test.
    Services& svc = w.make(machine(8.0), "cpu", [](Settings& s) { s.default_model = zimage().id; });
    EXPECT_TRUE(svc.engine_installed());
    EXPECT_FALSE(svc.ready());
    // With no models at all, default_profile() throws a RuntimeError rather than falling back.
    try {
        svc.default_profile();
        ADD_FAILURE() << "a default without models";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No models are installed. Run: image-server models download");
    }
    // An installed engine plus any model makes the service ready. The configured default is still
    // missing, so default_profile() throws and names the installed models.
    w.install_model(klein());
    EXPECT_TRUE(svc.ready());
    try {
        svc.default_profile();
        ADD_FAILURE() << "a default that is not installed";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "Model 'z-image-turbo-q8' is not installed (installed: flux2-klein-4b-q4)");
    }
    // Without a default, the warnings concern no model.
    EXPECT_EQ(svc.warnings(), hardware_warnings(svc.hardware, std::string("cpu"), nullptr));
    // Only the one installed model is listed; the configured default is not.
    EXPECT_EQ(svc.installed_profiles().size(), 1u);
}

TEST(Services, TheProcessorFallBackWarningComesFirst) {
    ServicesWorld w;
    Services& svc = w.make(machine(4.0, 8.0));
    // The placeholder reports "cuda" as its backend and carries a fall-back reason.
    auto engine = std::make_shared<TestPlaceholder>();
    engine->backend_ = "cuda";
    engine->set_fallback("ggml_cuda_init failed");
    // Builds a second Services from the first one's parts but with the placeholder engine, and
    // puts it in w.svc in place of the first.
    w.svc = std::make_shared<Services>(svc.settings, svc.paths, svc.hardware, svc.store, engine,
                                       "cuda");
    auto warnings = w.svc->warnings(klein());
    // The warnings are the fall-back error followed by at least one hardware warning.
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, "error");
    EXPECT_EQ(warnings[0].code, "cpu_fallback");
    EXPECT_EQ(warnings[0].message,
              "Your GPU could not run the model, so the server switched to the processor (minutes "
              "per image). Try the Vulkan engine or the Q4 model. Details: ggml_cuda_init failed");
    auto rest = hardware_warnings(w.svc->hardware, std::string("cuda"), &klein());
    // After the fall-back error, the remaining warnings equal the hardware rules for the "cuda"
    // backend and this model, in the same order.
    EXPECT_EQ(std::vector<Warning>(warnings.begin() + 1, warnings.end()), rest);
}

// make_job_manager copies its limits from the settings, converting units.
TEST(Services, TheJobManagerFollowsTheSettings) {
    ServicesWorld w;
    Services& svc = w.make(machine(std::nullopt), std::nullopt, [](Settings& s) {
        s.idle_unload_minutes = 0.5;
        s.output_ttl_hours = 24;
        s.max_queue = 3;
        s.generation_timeout_s = 90.5;
    });
    auto jobs = svc.make_job_manager(w.loop.executor());
    // The manager returned is the same one jobs() gives later.
    EXPECT_EQ(jobs, svc.jobs());
    // 0.5 minutes becomes 30 seconds, and 24 hours becomes 86400 seconds.
    EXPECT_EQ(jobs->idle_unload_s(), 30.0);
    EXPECT_EQ(jobs->output_ttl_s(), 86400.0);
    EXPECT_EQ(jobs->max_queue(), 3);
    EXPECT_EQ(jobs->generation_timeout_s(), 90.5);
    EXPECT_EQ(jobs->engine(), svc.engine());
    EXPECT_EQ(jobs->outputs_dir(), w.paths.outputs());
}

TEST(Services, RememberSavesTheChangedFieldsAndNotTheOneRunOverrides) {
    ServicesWorld w;
    Settings stored = load_settings(w.paths);
    // The port is changed only in this run's settings and is never written to the file.
    Services& svc = w.make(machine(8.0), std::nullopt, [](Settings& s) { s.port = 9999; });
    // Only the backend changes; the model field is left empty.
    svc.remember(SettingsChanges{"vulkan", std::nullopt});
    EXPECT_EQ(svc.settings.backend, "vulkan");
    EXPECT_EQ(svc.settings.port, 9999);
    Settings file = load_settings(w.paths);
    EXPECT_EQ(file.backend, "vulkan");
    // The file keeps its stored port and api key, because remember() writes only the changed
    // fields.
    EXPECT_EQ(file.port, stored.port);
    EXPECT_EQ(file.api_key, stored.api_key);

    // A file that went bad: an ordinary failure, the live record changed, the file untouched.
    test_support::write_file(w.paths.config_file(), "{\"port\": 0}");
    // The config file now fails validation, so remember() throws a RuntimeError naming an invalid
    // config file.
    try {
        svc.remember(SettingsChanges{std::nullopt, klein().id});
        ADD_FAILURE() << "saved over an invalid file";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid config file"), std::string::npos);
    }
    // The in-memory settings take the change even though the save failed.
    EXPECT_EQ(svc.settings.default_model, klein().id);
    // The bad file is left byte for byte as it was.
    EXPECT_EQ(test_support::read_file(w.paths.config_file()), "{\"port\": 0}");

    // A deleted file is made again, with the change.
    fs::remove(w.paths.config_file());
    // With the file gone, remember() writes a new one containing the change.
    svc.remember(SettingsChanges{std::nullopt, zimage().id});
    EXPECT_EQ(load_settings(w.paths).default_model, zimage().id);
    // The api key held in memory is unchanged by either save.
    EXPECT_EQ(svc.settings.api_key, stored.api_key);
}

// The placeholder is replaced by the engine of the build just installed; a job submitted while
// the old engine stops waits for the switch and runs on the new engine.
TEST(Services, SwitchingFromThePlaceholderToAnInstalledBuild) {
    ServicesWorld w;
    w.install_model(klein());
    Services& svc = w.make(machine(std::nullopt));
    auto placeholder = std::make_shared<TestPlaceholder>();
    async::Event stopped;
    placeholder->stop_gate = &stopped;
    // A Services built with an engine factory, the build list and fast timings, so
    // reconfigure_engine() can create an engine for a newly installed build.
    w.svc = std::make_shared<Services>(svc.settings, svc.paths, svc.hardware, svc.store, placeholder,
                                       "none",
                                       [&w](const std::string& b) { return w.make_engine(b); },
                                       w.builds, test_support::fast_timings());
    LogCapture capture;
    w.run([&]() -> async::Task<void> {
        Services& s = *w.svc;
        // Nothing installed yet: nothing to switch to.
        co_await s.reconfigure_engine();
        // No build is installed yet, so the placeholder is never stopped.
        EXPECT_EQ(placeholder->stops, 0);

        w.install_engine("cpu");
        // Runs the switch as a separate task, so the test can act while the old engine's stop is
        // held at the gate.
        auto switching = async::spawn(w.loop.executor(), "switch", s.reconfigure_engine());
        // Waits until the switch has begun stopping the placeholder.
        co_await until([&] { return placeholder->stops == 1; }, "the old engine's stop");
        JobPtr job = s.jobs()->submit("generation", klein(), small_request("during the switch"));
        // Gives the job manager time to start the job. It must stay queued while the switch is
        // still under way.
        co_await async::sleep_for(Seconds(0.05));
        EXPECT_EQ(job->status, JobStatus::queued);  // held until the switch is done
        // Opens the gate, so the placeholder's stop ends and the switch can finish.
        stopped.set();
        co_await switching.wait();
        EXPECT_EQ(switching.error(), nullptr);
        EXPECT_EQ(s.backend(), "cpu");
        EXPECT_TRUE(s.engine_installed());
        // After the switch, the job manager uses the new engine.
        EXPECT_EQ(s.jobs()->engine(), s.engine());
        co_await until([&] { return job->finished(); }, "the job");
        // The placeholder's generate() throws, so success means the held job ran on the cpu
        // engine.
        EXPECT_EQ(job->status, JobStatus::succeeded) << job->error_message.value_or("");
        // Again: nothing changes.
        auto engine = s.engine();
        co_await s.reconfigure_engine();
        // With no new build, a further call keeps the same engine object.
        EXPECT_EQ(s.engine(), engine);
    });
    // Exactly one info message is logged, so the repeated call logs nothing.
    EXPECT_EQ(capture.messages(spdlog::level::info, "image_server.services"),
              std::vector<std::string>{"Switching engine to cpu"});
}

TEST(Services, TheSwitchIsPostponedWhileJobsWaitAndGoesToTheAutomaticChoice) {
    ServicesWorld w;
    w.install_model(klein());
    // The cpu build is installed with a step delay option, and the job below asks for 30 steps, so
    // it is still running when the first switch is tried.
    w.install_engine("cpu", Json{{"step_delay_ms", 20}});
    // A preference that is not installed falls back to the automatic choice.
    Services& svc = w.make(machine(std::nullopt), "cpu", [](Settings& s) { s.backend = "vulkan"; });
    LogCapture capture;
    w.run([&]() -> async::Task<void> {
        w.install_engine("vulkan");
        engine::GenerationRequest slow = small_request("slow");
        slow.steps = 30;
        JobPtr job = svc.jobs()->submit("generation", klein(), slow);
        // A job is still running, so the switch is put off and the backend stays cpu.
        co_await svc.reconfigure_engine();
        EXPECT_EQ(svc.backend(), "cpu");
        co_await until([&] { return job->finished(); }, "the job");
        // Once the job has finished, the same call switches to the newly installed vulkan build.
        co_await svc.reconfigure_engine();
        EXPECT_EQ(svc.backend(), "vulkan");
    });
    EXPECT_EQ(capture.messages(spdlog::level::info, "image_server.services"),
              (std::vector<std::string>{"Engine switch to vulkan postponed: jobs are running",
                                        "Switching engine to vulkan"}));
}

TEST(Services, WarmUpLoadsTheDefaultModelOnlyWhenIdleAndNotLoaded) {
    ServicesWorld w;
    w.install_model(klein());
    // The first start fails (the program runs out of memory while loading): "error".
    w.install_engine("cpu", Json{{"oom", "load"}});
    Services& svc = w.make(machine(std::nullopt), "cpu");
    w.run([&]() -> async::Task<void> {
        fs::path moved = w.dir / "moved";
        // Moving the model's file away makes the service not ready, so the warm-up does nothing.
        fs::rename(svc.store.path_for(klein().files[0]), moved);
        co_await svc.warm_up_if_ready();  // not ready: no model
        EXPECT_EQ(svc.engine()->state(), engine::EngineState::stopped);
        fs::rename(moved, svc.store.path_for(klein().files[0]));
        co_await svc.warm_up_if_ready();
        EXPECT_EQ(svc.engine()->state(), engine::EngineState::error);
        // Once the program loads, a warm-up from "error" brings it up with the default model.
        w.install_engine("cpu");
        co_await svc.warm_up_if_ready();
        EXPECT_EQ(svc.engine()->state(), engine::EngineState::ready);
        // The warm-up loaded the default model.
        EXPECT_EQ(svc.engine()->profile()->id, klein().id);
        // Ready: nothing more.
        auto engine = svc.engine();
        // The engine is ready and the model is already loaded, so warm-up keeps the same engine.
        co_await svc.warm_up_if_ready();
        EXPECT_EQ(svc.engine(), engine);
    });
}
