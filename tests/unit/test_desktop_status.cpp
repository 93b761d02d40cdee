// The tray's status from the service container, the dotted icons, the API address and the
// server the tray runs on its own thread.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include "async_helpers.hpp"
#include "image_server/async/event.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/desktop/desktop.hpp"
#include "image_server/desktop/icon.hpp"
#include "image_server/desktop/server_thread.hpp"
#include "image_server/desktop/status.hpp"
#include "image_server/http/router.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/store/config.hpp"
#include "served_app.hpp"
#include "services_world.hpp"
#include "test_engine.hpp"
#include "test_png.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::desktop;
using test_support::TempDir;

namespace {

// The same profile is used to install model files in StatusWorld and to submit jobs, so the jobs
// ask for the model that is present.
const ModelProfile& klein() { return get_profile("flux2-klein-4b-q4"); }

// An engine of the "cpu" build whose state the test sets, and whose generations run until they
// are cancelled.
class StateEngine final : public engine::Engine {
public:
    using Engine::set_state;
    async::Task<void> start(ModelProfile) override { co_return; }
    async::Task<void> stop() override { co_return; }
    // Suspends on the cancel event and never returns a result, so a submitted job stays busy until
    // job shutdown sets the event and GenerationCancelled ends it. The running job therefore holds
    // the engine, and later submissions stay queued, which is what the waiting count counts.
    async::Task<std::vector<std::string>> generate(const engine::GenerationRequest&, async::Event& cancel,
                                                   engine::ProgressCallback) override {
        co_await cancel.wait();
        throw GenerationCancelled();
    }
    // Matches the "cpu" label that StatusWorld hands to Services when the engine is installed.
    std::optional<std::string> backend() const override { return "cpu"; }
};

// Services over a fresh temporary data directory. The two flags choose the two things the
// setup-needed text can name: whether a real engine or NoEngine is plugged in, and whether the
// klein model's files are installed.
struct StatusWorld {
    TempDir dir;
    async::EventLoop loop;
    // Built from dir, which works only because dir is declared above it and so is constructed
    // first.
    Paths paths{dir.path() / "data"};
    // Always created so tests can call set_state on it. When no engine is installed, Services gets
    // a NoEngine instead and this one is left unused.
    std::shared_ptr<StateEngine> engine = std::make_shared<StateEngine>();
    std::shared_ptr<Services> services;

    StatusWorld(bool engine_installed, bool model_installed) {
        // Creates the data directories before model files are written into them and settings are
        // loaded from them.
        paths.ensure();
        if (model_installed) test_support::install_model_files(ModelStore(paths.models()), klein());
        std::shared_ptr<engine::Engine> current = engine;
        if (!engine_installed) current = std::make_shared<engine::NoEngine>();
        // The backend label passed here is "none" exactly when NoEngine was chosen above.
        services = std::make_shared<Services>(load_settings(paths), paths, test_support::machine(std::nullopt),
                                              ModelStore(paths.models()), current,
                                              engine_installed ? "cpu" : "none");
    }
};

// A small request whose contents never matter, because StateEngine renders nothing and only waits
// for cancellation.
engine::GenerationRequest request() {
    engine::GenerationRequest r;
    r.prompt = "a lighthouse";
    r.width = 64;
    r.height = 64;
    r.steps = 2;
    return r;
}

}  // namespace

TEST(TrayStatus, SetupNeededNamesWhatIsMissing) {
    struct Case {
        bool engine;
        bool model;
        std::string text;
    };
    // Missing pieces are listed engine first, then model, joined by a comma. Every setup-needed
    // case is amber, whichever piece is missing.
    for (const Case& c : {Case{false, false, "Setup needed: engine, model"},
                          Case{true, false, "Setup needed: model"},
                          Case{false, true, "Setup needed: engine"}}) {
        StatusWorld world(c.engine, c.model);
        EXPECT_EQ(services_status(*world.services), (TrayStatus{c.text, AMBER}));
    }
}

TEST(TrayStatus, EngineStatesOfAReadyServer) {
    struct Case {
        engine::EngineState state;
        TrayStatus status;
    };
    // With engine and model both installed, the text and colour follow the engine state alone. A
    // stopped engine still counts as ready (green) because the model loads on first use.
    for (const Case& c : {Case{engine::EngineState::error, {"Engine error (see logs)", RED}},
                          Case{engine::EngineState::starting, {"Loading model\u2026", BLUE}},
                          Case{engine::EngineState::ready, {"Ready", GREEN}},
                          Case{engine::EngineState::stopped, {"Ready (model loads on first use)", GREEN}}}) {
        StatusWorld world(true, true);
        world.engine->set_state(c.state);
        EXPECT_EQ(services_status(*world.services), c.status) << engine::to_string(c.state);
    }
    // Needs no services at all, so it can be shown before the container exists.
    EXPECT_EQ(starting_status(), (TrayStatus{"Starting\u2026", AMBER}));
}

// A running job wins over a loading engine, an engine error over a running job, and the count of
// waiting jobs follows the queue.
TEST(TrayStatus, GeneratingCountsWaitingJobs) {
    StatusWorld world(true, true);
    test_support::run_async(world.loop, [&]() -> async::Task<void> {
        auto jobs = world.services->make_job_manager(world.loop.executor());
        // Starts the manager's processing so that the first submission is picked up and handed to
        // the engine.
        jobs->start(false);
        auto first = jobs->submit("generation", klein(), request());
        // submit only queues the job, so the test waits until it is running. Otherwise the status
        // would not yet read Generating.
        co_await test_support::until([&] { return jobs->busy(); });
        world.engine->set_state(engine::EngineState::starting);
        EXPECT_EQ(services_status(*world.services), (TrayStatus{"Generating\u2026", BLUE}));
        // These three stay waiting because the first job never finishes, giving the count of 3 in
        // the next expectation.
        for (int i = 0; i < 3; ++i) jobs->submit("generation", klein(), request());
        EXPECT_EQ(services_status(*world.services), (TrayStatus{"Generating\u2026 (3 waiting)", BLUE}));
        world.engine->set_state(engine::EngineState::error);
        EXPECT_EQ(services_status(*world.services).text, "Engine error (see logs)");
        // Sets the cancel event, so the running generate throws GenerationCancelled and the
        // coroutine can finish. Without it run_async would not return.
        co_await jobs->shutdown();
    }());
}

TEST(TrayStatus, ApiUrlUsesLoopbackForWildcardHosts) {
    struct Case {
        std::string host;
        int port;
        std::string url;
    };
    for (const Case& c : {Case{"0.0.0.0", 9810, "http://127.0.0.1:9810/v1"},
                          Case{"::", 9810, "http://127.0.0.1:9810/v1"},
                          Case{"127.0.0.1", 9810, "http://127.0.0.1:9810/v1"},
                          Case{"192.168.1.20", 9900, "http://192.168.1.20:9900/v1"},
                          // IPv6 addresses stand in brackets.
                          Case{"::1", 9810, "http://[::1]:9810/v1"},
                          Case{"fd00::20", 9900, "http://[fd00::20]:9900/v1"}}) {
        Settings settings;
        settings.host = c.host;
        settings.port = c.port;
        EXPECT_EQ(api_url(settings), c.url);
    }
}

// ---------------------------------------------------------------------------------------------
// Icons

namespace {

// IMAGE_SERVER_SOURCE_DIR points into the source tree, so the test checks the icon asset itself
// rather than a copy.
RgbaImage shipped_icon() {
    return load_icon(fs::path(IMAGE_SERVER_SOURCE_DIR) / "src/image_server/assets/icon.png");
}

// The dot is fully opaque, so every dot pixel must have alpha 255.
std::array<std::uint8_t, 4> rgba(Rgb c) { return {c.r, c.g, c.b, 255}; }

}  // namespace

TEST(TrayIcon, DotGeometryOnTheShippedIcon) {
    const RgbaImage base = shipped_icon();
    ASSERT_EQ(base.width, 64);
    ASSERT_EQ(base.height, 64);
    const std::array<std::uint8_t, 4> white{255, 255, 255, 255};
    // Each of the four status colours is drawn on the same base, and the same geometry must hold
    // for every one.
    for (Rgb colour : {GREEN, AMBER, RED, BLUE}) {
        const RgbaImage dotted = icon_with_dot(base, colour);
        ASSERT_EQ(dotted.width, 64);
        // Centre 49.92, dot radius 12.8, white radius 16; pixels are judged by their centres.
        EXPECT_EQ(dotted.pixel(49, 49), rgba(colour));
        EXPECT_EQ(dotted.pixel(37, 49), rgba(colour));  // 12.42 from the centre
        EXPECT_EQ(dotted.pixel(36, 49), white);         // 13.42
        EXPECT_EQ(dotted.pixel(34, 49), white);         // 15.42
        EXPECT_EQ(dotted.pixel(33, 49), base.pixel(33, 49));  // 16.42: outside both
        EXPECT_EQ(dotted.pixel(62, 49), rgba(colour));  // 12.58
        EXPECT_EQ(dotted.pixel(63, 49), white);         // 13.58: the ring, cut at the edge
        EXPECT_EQ(dotted.pixel(49, 63), white);
        EXPECT_EQ(dotted.pixel(49, 33), base.pixel(49, 33));
        EXPECT_EQ(dotted.pixel(63, 63), base.pixel(63, 63));  // 19.2: the corner stays
        // The top-left quadrant lies wholly outside the white radius. Its nearest pixel centre,
        // (31.5, 31.5), is about 18.4 from the dot's centre in each axis, so every pixel there
        // must equal the base.
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                ASSERT_EQ(dotted.pixel(x, y), base.pixel(x, y)) << x << "," << y;
    }
    // The base stays as it was.
    EXPECT_EQ(base, shipped_icon());
}

TEST(TrayIcon, LoadScalesAnyImageTo64SquareRgba) {
    TempDir dir;
    // 30 x 10 and half transparent: stretched, colour and alpha kept.
    RgbaImage wide{30, 10, std::vector<std::uint8_t>(30 * 10 * 4, 200)};
    // Written through save_png so that load_icon reads a real PNG file with an alpha channel.
    save_png(wide, dir / "wide.png");
    const RgbaImage loaded = load_icon(dir / "wide.png");
    EXPECT_EQ(loaded.width, 64);
    EXPECT_EQ(loaded.height, 64);
    // Every source pixel is 200 in all four channels, so any sampled pixel must read 200 whatever
    // scaling method is used, and alpha is kept rather than forced opaque.
    EXPECT_EQ(loaded.pixel(10, 50), (std::array<std::uint8_t, 4>{200, 200, 200, 200}));
    // RGB without alpha: opaque.
    test_support::write_file(dir / "rgb.png", test_support::make_png(100, 7, 3));
    const RgbaImage rgb = load_icon(dir / "rgb.png");
    EXPECT_EQ(rgb.width, 64);
    EXPECT_EQ(rgb.height, 64);
    // Samples every 9th row and column (0, 9, … 63), 64 pixels in all. An image without alpha must
    // come out fully opaque.
    for (int y = 0; y < 64; y += 9)
        for (int x = 0; x < 64; x += 9) EXPECT_EQ(rgb.pixel(x, y)[3], 255);
    // A missing file and bytes that are not an image both surface as RuntimeError rather than as a
    // crash or an empty image.
    EXPECT_THROW(load_icon(dir / "missing.png"), RuntimeError);
    test_support::write_file(dir / "broken.png", "not a picture");
    EXPECT_THROW(load_icon(dir / "broken.png"), RuntimeError);
}

// ---------------------------------------------------------------------------------------------
// The server on a thread of its own

namespace {

// The pieces LoopServer needs: a shared loop, a ready services container, an app with no routes,
// and a loopback port found free before the server binds it.
struct ServedWorld {
    std::shared_ptr<async::EventLoop> loop = std::make_shared<async::EventLoop>();
    StatusWorld services{true, true};
    std::shared_ptr<http::Application> app = std::make_shared<http::Application>(http::AppInfo{"t", "0", ""});
    int port = platform::free_loopback_port();

    std::unique_ptr<LoopServer> make() {
        return std::make_unique<LoopServer>(
            loop, app, services.services,
            std::make_unique<http::Server>(loop->executor(), *app,
                                           http::ServerOptions{"127.0.0.1", port}));
    }
};

}  // namespace

TEST(TrayServer, RunsUntilExitAndTakesWorkFromOtherThreads) {
    ServedWorld world;
    auto server = world.make();
    // run blocks until exit is requested, so it gets a thread of its own.
    std::thread runner([&] { server->run(); });
    // run starts on another thread, so the test polls started() before sending a request that
    // could otherwise arrive before the listener exists.
    ASSERT_TRUE(test_support::eventually([&] { return server->started(); }));
    // The app has no routes, so a 404 shows that the server is answering on the chosen port.
    EXPECT_EQ(test_support::call(world.port, "GET", "/nothing").status, 404);
    std::promise<std::thread::id> ran_on;
    // The callable is posted from the test thread. The promise records which thread actually ran
    // it.
    server->call_soon([&] { ran_on.set_value(std::this_thread::get_id()); });
    // Matching the runner's id shows call_soon runs work on the loop thread, not on the caller's.
    EXPECT_EQ(ran_on.get_future().get(), runner.get_id());
    server->request_exit();
    runner.join();
    // After run returns, started() is false again, and call_soon refuses work with RuntimeError
    // because nothing would run it.
    EXPECT_FALSE(server->started());
    EXPECT_THROW(server->call_soon([] {}), RuntimeError);
}

TEST(TrayServer, ExitBeforeRunAndStartFailures) {
    {
        ServedWorld world;
        auto server = world.make();
        // An exit requested before run makes run return without ever starting, so started() stays
        // false.
        server->request_exit();
        server->run();  // returns at once
        EXPECT_FALSE(server->started());
    }
    {
        ServedWorld world;
        // A lifespan whose startup throws makes run itself throw, so a failed start reaches the
        // caller instead of leaving the thread idle.
        world.app->set_lifespan(http::Lifespan{[]() -> async::Task<void> {
            throw RuntimeError("lifespan broke");
            // Unreachable, but its presence makes the lambda a coroutine returning the Task.
            co_return;
        }, {}});
        auto server = world.make();
        EXPECT_THROW(server->run(), RuntimeError);
    }
}
