// The engine program's command line: model files, sampling defaults, device choice, tuning
// flags, the low-memory cap and the user's own arguments.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "image_server/async/task.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/platform/process.hpp"
#include "engine_harness.hpp"
#include "image_server/util/text.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::engine;
using namespace test_support;

namespace {

const Json TWO_VULKAN_GPUS = {
    {"list_devices",
     {{"lines",
       {"CPU\tAMD Ryzen 7", "Vulkan0\tIntel(R) UHD Graphics 770", "Vulkan1\tNVIDIA GeForce RTX 4070"}}}}};
const Json ONE_VULKAN_GPU = {
    {"list_devices", {{"lines", {"Vulkan0\tAMD Radeon RX 7600", "Vulkan1\tllvmpipe (LLVM 15.0.7)"}}}}};

}  // namespace

// Every profile's command line is built from one engine object and compared in full: binary,
// listen address and port, that profile's model arguments, then the per-case tail.
TEST(EngineCommandLine, GoldenVectorsForEveryProfileAndBuild) {
    struct Case {
        std::string name;
        std::string backend;
        Json scenario;
        EngineConfig config;
        std::vector<std::string> tail;  // after the model arguments
        // How many times the test engine's device listing must have run; zero whenever the device
        // is settled without one, by the configured device or by a --backend among the user's
        // arguments.
        int listings;
    };
    // Order in the tails: a configured device's --backend comes first, then the build's own flags
    // (cuda two, vulkan one, cpu none), then the user's arguments verbatim, so a user's --backend
    // can follow a configured one.
    std::vector<Case> cases = {
        {"cuda", "cuda", Json::object(), {}, {"--vae-conv-direct", "--sage-attn"}, 0},
        {"vulkan, two GPUs listed", "vulkan", TWO_VULKAN_GPUS, {},
         {"--backend", "Vulkan1", "--vae-conv-direct"}, 1},
        {"vulkan, one usable GPU", "vulkan", ONE_VULKAN_GPU, {}, {"--vae-conv-direct"}, 1},
        {"vulkan, --backend among the user's arguments", "vulkan", TWO_VULKAN_GPUS,
         EngineConfig{.extra_args = {"--backend", "Vulkan0", "--vae-tiling"}},
         {"--vae-conv-direct", "--backend", "Vulkan0", "--vae-tiling"}, 0},
        {"configured device, and the user's own --backend", "vulkan", TWO_VULKAN_GPUS,
         EngineConfig{.extra_args = {"--backend", "Vulkan1"}, .device = "Vulkan0"},
         {"--backend", "Vulkan0", "--vae-conv-direct", "--backend", "Vulkan1"}, 0},
        {"configured device on cuda", "cuda", Json::object(), EngineConfig{.device = "CUDA1"},
         {"--backend", "CUDA1", "--vae-conv-direct", "--sage-attn"}, 0},
        {"cpu", "cpu", Json::object(), EngineConfig{.extra_args = {"--threads", "4"}},
         {"--threads", "4"}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        auto engine = h.engine(c.backend, c.scenario, c.config);
        auto models = model_arguments(h.models().string());
        std::vector<std::vector<std::string>> got;
        // command() is a coroutine, so the calls are driven on the harness's event loop and
        // collected in profile order for the index-based comparison below.
        h.run([&]() -> async::Task<void> {
            for (const auto& profile : PROFILES) {
                got.push_back(co_await engine->command(profile, 4321));
            }
        }());
        ASSERT_EQ(got.size(), PROFILES.size());
        size_t i = 0;
        for (const auto& profile : PROFILES) {
            std::vector<std::string> expected{engine->binary().string(), "--listen-ip", "127.0.0.1",
                                              "--listen-port", "4321"};
            expected = concat(concat(expected, models.at(profile.id)), c.tail);
            EXPECT_EQ(got[i++], expected) << profile.id;
        }
        // Five command lines, one listing at most: the device choice is kept by the engine.
        EXPECT_EQ(h.listings(), c.listings);
        // None of these cases sets gpu_memory_gb, so no low-memory cap is chosen.
        EXPECT_FALSE(engine->max_vram_gb().has_value());
    }
}

// Each case checks four things that must agree: the argv tail, max_vram_gb(),
// describe()["low_vram_mode"] and whether a "Low-memory mode: " line was logged at info level.
TEST(EngineCommandLine, LowMemoryCapAndItsSuppressionByTheUsersArguments) {
    struct Case {
        std::string name;
        std::string backend;
        EngineConfig config;
        std::vector<std::string> tail;
        std::optional<double> cap;
    };
    // Worked numbers from the table: 6.0 GB gives --max-vram 5.4, 8.0 GB gives no cap, 1.2 GB
    // gives 1.0. A --max-vram among the user's arguments leaves max_vram_gb() empty and adds no
    // flag of the engine's own, and the cpu build ignores gpu_memory_gb.
    std::vector<Case> cases = {
        {"6 GB GPU", "cuda", EngineConfig{.gpu_memory_gb = 6.0},
         {"--vae-conv-direct", "--sage-attn", "--max-vram", "5.4"}, 5.4},
        {"8 GB GPU", "cuda", EngineConfig{.gpu_memory_gb = 8.0}, {"--vae-conv-direct", "--sage-attn"},
         std::nullopt},
        {"tiny GPU", "vulkan", EngineConfig{.device = "Vulkan0", .gpu_memory_gb = 1.2},
         {"--backend", "Vulkan0", "--vae-conv-direct", "--max-vram", "1.0"}, 1.0},
        {"user's cap", "cuda", EngineConfig{.extra_args = {"--max-vram", "3"}, .gpu_memory_gb = 6.0},
         {"--vae-conv-direct", "--sage-attn", "--max-vram", "3"}, std::nullopt},
        {"cpu build", "cpu", EngineConfig{.gpu_memory_gb = 6.0}, {}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        LogCapture logs;
        auto engine = h.engine(c.backend, Json::object(), c.config);
        std::vector<std::string> argv = h.run(engine->command(klein(), 5000));
        auto models = model_arguments(h.models().string());
        std::vector<std::string> expected{engine->binary().string(), "--listen-ip", "127.0.0.1",
                                          "--listen-port", "5000"};
        EXPECT_EQ(argv, concat(concat(expected, models.at(klein().id)), c.tail));
        EXPECT_EQ(engine->max_vram_gb(), c.cap);
        EXPECT_EQ(engine->describe()["low_vram_mode"], c.cap.has_value());
        // Only info records of this one named logger are taken, so the exact comparison below is
        // not disturbed by other loggers.
        auto lines = logs.messages(spdlog::level::info, "image_server.engine.sdcpp");
        bool logged = std::any_of(lines.begin(), lines.end(),
                                  [](const std::string& l) { return util::starts_with(l, "Low-memory mode: "); });
        EXPECT_EQ(logged, c.cap.has_value());
        // For 6 GB the info lines must be exactly this one, naming the profile, its need, the GPU
        // size with one decimal and the cap.
        if (c.name == "6 GB GPU") {
            EXPECT_EQ(lines, (std::vector<std::string>{"Low-memory mode: flux2-klein-4b-q4 needs ~6 GB, "
                                                       "GPU has 6.0 GB; capping VRAM at 5.4 GB"}));
        }
    }
}

// The device is unknown until the first command() call runs the listing; after it device_args(),
// describe()["device"] and the log all report the same choice.
TEST(EngineCommandLine, DeviceChoiceIsLoggedAndDecidesWhetherTheEngineIsOnTheProcessor) {
    {
        EngineHarness h;
        LogCapture logs;
        auto engine = h.engine("vulkan", TWO_VULKAN_GPUS);
        EXPECT_FALSE(engine->device_args().has_value());
        h.run(engine->command(klein(), 1));
        EXPECT_EQ(engine->device_args(), (std::vector<std::string>{"--backend", "Vulkan1"}));
        EXPECT_EQ(engine->describe()["device"], "Vulkan1");
        EXPECT_TRUE(logs.contains("Multiple Vulkan GPUs found; using Vulkan1"));
        EXPECT_FALSE(engine->on_cpu());
    }
    struct Case {
        std::string backend;
        EngineConfig config;
        bool on_cpu;
    };
    // on_cpu() follows the build and the configured device: a vulkan build set to "cpu" counts as
    // on the processor, while a --backend CPU among a cuda build's user arguments does not.
    for (const auto& c : std::vector<Case>{{"vulkan", EngineConfig{.device = "cpu"}, true},
                                           {"cuda", EngineConfig{.extra_args = {"--backend", "CPU"}}, false},
                                           {"cpu", EngineConfig{}, true}}) {
        EngineHarness h;
        auto engine = h.engine(c.backend, Json::object(), c.config);
        h.run(engine->command(klein(), 1));
        EXPECT_EQ(engine->on_cpu(), c.on_cpu) << c.backend;
    }
}

// With list_devices_timeout at one second and a listing that never ends, command() must give up
// waiting without blocking the executor.
TEST(EngineCommandLine, AHangingDeviceListingDoesNotHoldTheEventLoop) {
    EngineHarness h;
    EngineConfig config;
    config.options.timings.list_devices_timeout = Seconds(1.0);
    auto engine = h.engine("vulkan", {{"list_devices", {{"hang", true}}}}, config);
    std::vector<std::string> order;
    h.run([&]() -> async::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The lambda outlives its coroutine, which refers to it for its captures.
        auto tick = [&]() -> async::Task<void> {
            co_await async::sleep_for(Seconds(0.05));
            order.push_back("loop ran");
        };
        // The ticker sleeps 0.05 s, well inside the one-second timeout, so it can only record
        // first if the loop keeps running while the listing is awaited.
        auto ticker = async::spawn(ex, "ticker", tick());
        std::vector<std::string> argv = co_await engine->command(klein(), 1);
        order.push_back("listing ended");
        // Waiting for the ticker before returning keeps its coroutine from outliving the captured
        // order vector.
        co_await ticker.wait();
        EXPECT_EQ(argv.back(), "--vae-conv-direct");  // no device from a listing that timed out
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"loop ran", "listing ended"}));
    // After the timed-out listing device_args() holds an empty list, which differs from the unset
    // value seen before any command() call.
    EXPECT_EQ(engine->device_args(), std::vector<std::string>{});
}

// The config keeps its own copy of the vector, so growing the caller's vector after the engine is
// built must not reach extra_args().
TEST(EngineCommandLine, TheCallersArgumentListIsCopied) {
    EngineHarness h;
    std::vector<std::string> args{"--vae-tiling"};
    EngineConfig config;
    config.extra_args = args;
    auto engine = h.engine("cpu", Json::object(), config);
    args.push_back("--changed");
    EXPECT_EQ(engine->extra_args(), (std::vector<std::string>{"--vae-tiling"}));
}

TEST(EngineCommandLine, TheEngineProgramTakesEveryFlagItIsGiven) {
    // The test engine refuses a flag it does not know, as the real program does: every command
    // line the engine can build must pass its argument check (it then stops at the missing
    // model files).
    struct Case {
        std::string backend;
        EngineConfig config;
    };
    // The cases take in each build's own flags, the low-memory flag of a 6 GB cuda GPU, a
    // configured Vulkan device and the user's --threads.
    for (auto& c : std::vector<Case>{{"cuda", EngineConfig{.gpu_memory_gb = 6.0}},
                                     {"vulkan", EngineConfig{.device = "Vulkan0", .gpu_memory_gb = 4.0}},
                                     {"cpu", EngineConfig{.extra_args = {"--threads", "4"}}}}) {
        SCOPED_TRACE(c.backend);
        EngineHarness h;
        auto engine = h.engine(c.backend, Json::object(), c.config);
        std::vector<std::vector<std::string>> commands;
        h.run([&]() -> async::Task<void> {
            for (const auto& profile : PROFILES) commands.push_back(co_await engine->command(profile, 4321));
        }());
        for (const auto& argv : commands) {
            // Run from the binary's own directory with a 60-second limit; the three checks below
            // tell a refused flag apart from the expected failure at model loading.
            platform::CommandResult run = platform::run_command(argv, Seconds(60), engine->binary().parent_path());
            EXPECT_EQ(run.returncode, 1) << util::join(argv, " ");
            EXPECT_EQ(run.err.find("unknown argument"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("init model loader from file failed"), std::string::npos) << run.err;
        }
    }
}
