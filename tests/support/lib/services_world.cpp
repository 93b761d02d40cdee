/*
 * Builds a Services container for tests over a temporary data folder, with fast timings, a
 * hardware record of the test's choosing, and engines made on the test engine program for Linux
 * builds. The constructor prepares the folder layout, and install_engine and install_model fill it
 * before make builds the container. The container's engine factory calls back into make_engine on
 * the same loop. run then drives a coroutine on that loop between starting and shutting down the
 * job manager.
 */
#include "services_world.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "async_helpers.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/store/config.hpp"
#include "test_engine.hpp"

namespace test_support {

using namespace image_server;

Timings fast_timings() {
    Timings t;
    t.engine_probe_interval = Seconds(0.02);
    t.engine_poll_interval = Seconds(0.02);
    // An hour-long interval keeps the housekeeping pass from running during a test.
    t.housekeeping_interval = Seconds(3600);
    t.download_retry_pause_base = Seconds(0.01);
    return t;
}

HardwareInfo machine(std::optional<double> nvidia_gb, double ram_gb) {
    HardwareInfo hw;
    hw.os = "windows";
    hw.arch = "amd64";
    hw.cpu = "Test CPU";
    hw.ram_gb = ram_gb;
    if (nvidia_gb)
        hw.gpus.push_back(Gpu{"NVIDIA GeForce RTX Test", "nvidia", *nvidia_gb, "560.94"});
    return hw;
}

ServicesWorld::ServicesWorld() : paths{dir.path() / "data"} {
    paths.ensure();
    builds.platform = "linux";
    hub.timings = fast_timings();
}

Services& ServicesWorld::make(const HardwareInfo& hardware, const std::optional<std::string>& backend,
                              const std::function<void(Settings&)>& adjust) {
    Settings settings = load_settings(paths);
    if (adjust) adjust(settings);
    std::shared_ptr<engine::Engine> current =
        backend ? make_engine(*backend) : std::make_shared<engine::NoEngine>();
    // The factory captures this, so the world must outlive svc. Without a backend, the current
    // engine is a NoEngine and its name is "none".
    svc = std::make_shared<Services>(
        settings, paths, hardware, ModelStore(paths.models(), hub), current,
        backend.value_or("none"),
        [this](const std::string& name) { return make_engine(name); }, builds, fast_timings());
    return *svc;
}

std::shared_ptr<engine::Engine> ServicesWorld::make_engine(const std::string& backend) {
    engine::EngineOptions options;
    options.timings = fast_timings();
    options.builds = builds;
    // The binary path comes from the installed build under paths.bin(), using the same builds that
    // install_engine used to put it there.
    return std::make_shared<engine::SdCppEngine>(
        loop.executor(), engine::server_binary(paths.bin(), backend, builds), backend,
        ModelStore(paths.models(), hub), engine_logs_dir(), std::vector<std::string>{},
        std::nullopt, std::nullopt, options);
}

void ServicesWorld::install_engine(const std::string& backend, Json scenario) const {
    install_test_engine(paths.bin(), backend, scenario, builds.program_name());
}

void ServicesWorld::install_model(const ModelProfile& profile) const {
    install_model_files(ModelStore(paths.models(), hub), profile);
}

void ServicesWorld::run(const std::function<async::Task<void>()>& main) {
    // The job manager is made from svc, so make must be called before run.
    run_async(loop, [&]() -> async::Task<void> {
        auto jobs = svc->make_job_manager(loop.executor());
        jobs->start(false);
        co_await main();
        co_await jobs->shutdown();
    }());
}

}  // namespace test_support
