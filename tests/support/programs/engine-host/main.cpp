// engine-host: runs a generation engine the way the server does, in a data folder of its own
// (the test engine installed as the "cpu" build, the files of "flux2-klein-4b-q4" in place):
// starts it on an event loop, prints the engine program's process id on a line of its own once
// the engine is ready, and waits to be killed. Tests kill this helper with SIGKILL and check
// that the engine program dies with it.
//
//   engine-host DATA_DIR
#include <cstdio>
#include <exception>
#include <filesystem>

#include "image_server/async/loop.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/engine/sdcpp.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/store/models.hpp"
#include "test_engine.hpp"

namespace fs = std::filesystem;
using namespace image_server;

namespace {

async::Task<void> host(async::EventLoop& loop, engine::SdCppEngine& engine,
                       const ModelProfile& profile) {
    try {
        co_await engine.start(profile);
        Json description = engine.describe();
        std::printf("%d\n", description["pid"].get<int>());
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine-host: %s\n", e.what());
        loop.stop();
        co_return;
    }
    for (;;) co_await async::sleep_for(Seconds(3600));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine-host DATA_DIR\n");
        return 2;
    }
    try {
        fs::path data = fs::absolute(argv[1]);
        fs::path binary = test_support::install_test_engine(data / "bin", "cpu");
        ModelStore store(data / "models");
        const ModelProfile& profile = get_profile("flux2-klein-4b-q4");
        test_support::install_model_files(store, profile);
        engine::EngineOptions options;
        options.timings.engine_probe_interval = Seconds(0.02);
        async::EventLoop loop;
        engine::SdCppEngine engine(loop.executor(), binary, "cpu", store, data / "logs", {}, {},
                                   {}, options);
        auto done = loop.submit(host(loop, engine, profile));
        loop.run();
        return 1;  // only a failed start ends the loop
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine-host: %s\n", e.what());
        return 1;
    }
}
