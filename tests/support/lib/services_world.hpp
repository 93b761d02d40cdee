// A whole server's service container for tests: a data folder with its settings file, a
// hardware record of the test's choosing, the model store, an engine factory that builds engines
// on the test engine program, and the event loop they live on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "image_server/async/loop.hpp"
#include "image_server/async/task.hpp"
#include "async_helpers.hpp"
#include "image_server/engine/sdcpp.hpp"
#include "image_server/hardware/probe.hpp"
#include "image_server/setup/services.hpp"
#include "test_helpers.hpp"

namespace test_support {

// Timings short enough for tests: quick probes and polls, no housekeeping pass on its own.
image_server::Timings fast_timings();

// A machine: with `nvidia_gb`, one NVIDIA GPU of that memory (a CUDA 12 driver); `ram_gb` of RAM.
image_server::HardwareInfo machine(std::optional<double> nvidia_gb, double ram_gb = 32.0);

struct ServicesWorld {
    TempDir dir;
    image_server::async::EventLoop loop;
    image_server::Paths paths;
    image_server::engine::EngineBuilds builds;
    image_server::DownloadSource hub;
    std::shared_ptr<image_server::Services> svc;

    ServicesWorld();

    // Builds the container: the engine of `backend` when one is given (its test engine build
    // must be installed), else the placeholder; `settings` as loaded from the data folder, then
    // changed by `adjust`.
    image_server::Services& make(
        const image_server::HardwareInfo& hardware, const std::optional<std::string>& backend = {},
        const std::function<void(image_server::Settings&)>& adjust = {});

    // The engine of an installed build, as the server start-up makes it.
    std::shared_ptr<image_server::engine::Engine> make_engine(const std::string& backend);

    // Installs the test engine program as the build `backend`, with `scenario`.
    void install_engine(const std::string& backend,
                        image_server::Json scenario = image_server::Json::object()) const;
    void install_model(const image_server::ModelProfile& profile) const;

    // Runs `main` on the loop with the job manager made and started (no preload); shuts the job
    // manager down afterwards.
    void run(const std::function<image_server::async::Task<void>()>& main);
};

}  // namespace test_support
