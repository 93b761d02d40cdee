// The tray program with a stand-in for the server start-up, for the desktop tests: it takes the
// tray program's command line and serves a small application over the real service container.
//
// The stand-in start-up sets up logging ("server.log" only), loads the settings (with `--port`),
// and builds the services with the test engine when it is installed as the "cpu" build (the
// placeholder engine otherwise). The application's start-up makes and starts the job manager
// after TRAY_HOST_STARTUP_DELAY_S seconds; its shutdown shuts the job manager down (cancelling
// jobs, stopping the engine). Routes:
//   POST /test/generate  queues a small generation of the default model
//   POST /test/exit      ends the server by itself (as a crash would)
// Environment:
//   TRAY_HOST_FAIL=port|other   the start-up fails with the taken-port failure or another one
//   TRAY_HOST_STARTUP_DELAY_S   seconds before the application's start-up ends (default 0)
// The tray's waits are short: status every 0.2 s, studio after 0.2 s.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_harness.hpp"
#include "image_server/async/loop.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/cli/cli.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/core/log.hpp"
#include "image_server/desktop/server_thread.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/engine/sdcpp.hpp"
#include "image_server/http/router.hpp"
#include "image_server/setup/services.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/store/config.hpp"
#include "image_server/tray/tray_main.hpp"
#include "services_world.hpp"
#include "test_engine.hpp"

using namespace image_server;

// GTK, fontconfig and the session bus keep their caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
           "leak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libayatana\nleak:libdbusmenu\n"
           "leak:libdbus-1\nleak:libX11\nleak:libatk\nleak:libatk-bridge\nleak:libharfbuzz\nleak:libgdk_pixbuf\n";
}

namespace {

class PortTaken : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

double env_seconds(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::atof(value) : 0.0;
}

std::unique_ptr<desktop::TrayServer> stand_in_startup(const cli::Args& args, const Paths& paths) {
    paths.ensure();
    log::setup_logging(paths.logs(), args.verbose, false);
    const char* fail = std::getenv("TRAY_HOST_FAIL");
    if (fail && std::string(fail) == "port")
        throw PortTaken("Port 9810 is already in use. (stand-in)");
    if (fail && std::string(fail) == "other") throw RuntimeError("The stand-in start-up broke");
    Settings settings = load_settings(paths);
    if (args.port) settings.port = *args.port;

    auto loop = std::make_shared<async::EventLoop>();
    engine::EngineBuilds builds;
    builds.platform = "linux";
    DownloadSource hub;
    Timings timings = test_support::fast_timings();
    auto make_engine = [loop, paths, builds, hub, timings](const std::string& backend) {
        engine::EngineOptions options;
        options.timings = timings;
        options.builds = builds;
        return std::make_shared<engine::SdCppEngine>(
            loop->executor(), engine::server_binary(paths.bin(), backend, builds), backend,
            ModelStore(paths.models(), hub), paths.logs(), std::vector<std::string>{}, std::nullopt,
            std::nullopt, options);
    };
    const bool installed = !engine::installed_backends(paths.bin(), builds).empty();
    std::shared_ptr<engine::Engine> current =
        installed ? std::shared_ptr<engine::Engine>(make_engine("cpu"))
                  : std::make_shared<engine::NoEngine>();
    auto services = std::make_shared<Services>(settings, paths, test_support::machine(std::nullopt),
                                               ModelStore(paths.models(), hub), current,
                                               installed ? "cpu" : "none", make_engine, builds, timings);

    auto app = std::make_shared<http::Application>(http::AppInfo{"tray host", "0", ""});
    const double delay = env_seconds("TRAY_HOST_STARTUP_DELAY_S");
    auto executor = loop->executor();
    app->set_lifespan(http::Lifespan{
        [services, executor, delay]() -> async::Task<void> {
            if (delay > 0) co_await async::sleep_for(Seconds(delay));
            services->make_job_manager(executor)->start(false);
        },
        [services]() -> async::Task<void> {
            if (auto jobs = services->jobs()) co_await jobs->shutdown();
        }});
    auto server = std::make_unique<desktop::LoopServer>(
        loop, app, services,
        std::make_unique<http::Server>(loop->executor(), *app,
                                       http::ServerOptions{settings.host, settings.port}));
    auto* server_ptr = server.get();
    http::Router router;
    router.add("POST", "/test/generate", "generate", [services](http::Request&) -> async::Task<http::Response> {
        auto job = services->jobs()->submit("generation", services->default_profile(),
                                            test_support::small_request());
        co_return http::Response::json(Json{{"id", job->id}}, 202);
    });
    router.add("POST", "/test/exit", "exit", [server_ptr](http::Request&) -> async::Task<http::Response> {
        server_ptr->request_exit();
        co_return http::Response::json(Json{{"exiting", true}});
    });
    app->include(router);
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    tray::TrayStartup startup;
    startup.prepare_server = stand_in_startup;
    startup.studio_link = [](const Settings& s) {
        return "http://127.0.0.1:" + std::to_string(s.port) + "/ui#key=" + s.api_key;
    };
    startup.port_in_use = [](const std::exception& e) { return dynamic_cast<const PortTaken*>(&e) != nullptr; };
    startup.timings.tray_status_interval = Seconds(0.2);
    startup.timings.tray_studio_delay = Seconds(0.2);
    startup.icon_file = std::string(IMAGE_SERVER_SOURCE_DIR) + "/src/image_server/assets/icon.png";
    return cli::run_program([&] { return tray::tray_main(words, startup); });
}
