// The engine's stop and its description.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include "image_server/async/blocking.hpp"
#include "image_server/async/event.hpp"
#include "image_server/async/task.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/util/json.hpp"
#include "engine_harness.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::engine;
using namespace test_support;

// Two stops of a never-started engine, then a stop after the process died by itself: each must
// return without logging 'Stopping engine'.
TEST(EngineStop, NeverStartedOrAlreadyExitedMeansNoLogAndNoWait) {
    EngineHarness h;
    h.add_model(klein());
    LogCapture logs;
    auto engine = h.engine("cpu");
    h.run([&]() -> async::Task<void> {
        co_await engine->stop();
        co_await engine->stop();
        EXPECT_FALSE(logs.contains("Stopping engine"));
        co_await engine->start(klein());
        int pid = engine->describe()["pid"].get<int>();
        ::kill(pid, SIGKILL);
        // until() waits for the engine to notice the death; from then on the description's pid is
        // null.
        co_await until([&] { return !engine->alive(); });
        EXPECT_EQ(engine->describe()["pid"], nullptr);
        co_await engine->stop();
        EXPECT_FALSE(logs.contains("Stopping engine"));
    }());
    EXPECT_EQ(engine->state(), EngineState::stopped);
    EXPECT_FALSE(engine->profile().has_value());
    EXPECT_FALSE(engine->last_error().has_value());
    // A stop keeps the time of the last start.
    EXPECT_TRUE(engine->load_seconds().has_value());
}

// With ignore_sigterm the process outlives the terminate request. After engine_terminate_wait of
// 0.3 s the stop must kill it and still end in stopped.
TEST(EngineStop, AProcessThatIgnoresTheTerminateRequestIsKilled) {
    EngineHarness h;
    h.add_model(klein());
    LogCapture logs;
    EngineConfig config;
    config.options.timings.engine_terminate_wait = Seconds(0.3);
    auto engine = h.engine("cpu", {{"ignore_sigterm", true}}, config);
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        co_await engine->stop();
    }());
    EXPECT_TRUE(logs.contains("Stopping engine"));
    EXPECT_EQ(engine->state(), EngineState::stopped);
    EXPECT_TRUE(process_gone(h.spawn_pids().at(0)));
}

TEST(EngineStop, WaitingForTheProgramsExitHoldsNoWorkerThread) {
    // Stops of engine programs that ignore the terminate request wait long; meanwhile the
    // workers must stay free for image writes and hashing.
    constexpr size_t ENGINES = 5;  // more than the pool has workers
    EngineHarness h;
    h.add_model(klein());
    EngineConfig config;
    config.options.timings.engine_terminate_wait = Seconds(60);
    std::vector<std::unique_ptr<SdCppEngine>> engines;
    // Each program ignores the terminate request, so each stop waits up to the 60 s terminate
    // wait.
    for (size_t i = 0; i < ENGINES; ++i) engines.push_back(h.engine("cpu", {{"ignore_sigterm", true}}, config));
    LogCapture logs;
    // Counts 'Stopping engine' lines, one for each stop that has begun.
    auto stopping = [&] {
        auto lines = logs.messages(spdlog::level::info, "image_server.engine.sdcpp");
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), "Stopping engine"));
    };
    h.run([&]() -> async::Task<void> {
        std::vector<int> pids;
        for (auto& engine : engines) {
            co_await engine->start(klein());
            pids.push_back(engine->describe()["pid"].get<int>());
        }
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<async::TaskHandle> stops;
        for (auto& engine : engines) stops.push_back(async::spawn(ex, "stop", engine->stop()));
        // Once all five stops have logged, loop_turns lets them reach their wait before the worker
        // check.
        co_await until([&] { return stopping() == ENGINES; });
        co_await test_support::loop_turns();
        // Every stop now waits for its program; a blocking call still gets a worker at once.
        int got = co_await async::with_timeout(async::run_blocking([] { return 7; }), Seconds(30));
        EXPECT_EQ(got, 7);
        // SIGKILL ends each program, so the stops finish now instead of after 60 s. Each must then
        // report no error.
        for (int pid : pids) ::kill(pid, SIGKILL);
        for (auto& stop : stops) {
            co_await stop.wait();
            EXPECT_FALSE(stop.error());
        }
    }());
    for (auto& engine : engines) EXPECT_EQ(engine->state(), EngineState::stopped);
}

// A timed-out start leaves the engine in error. Generation is refused with engine_not_ready until
// stop() returns it to stopped with no error.
TEST(EngineStop, StopClearsTheErrorOfAFailedStart) {
    EngineHarness h;
    h.add_model(klein());
    EngineConfig config;
    config.options.timings.engine_startup_timeout = Seconds(0.3);
    auto engine = h.engine("cpu", {{"never_ready", true}}, config);
    Outcome first = h.run([&]() -> async::Task<Outcome> {
        Outcome o = co_await outcome_of(engine->start(klein()));
        EXPECT_EQ(engine->state(), EngineState::error);
        Outcome refused = co_await generation_outcome(*engine);
        EXPECT_EQ(refused.code, "engine_not_ready");
        co_await engine->stop();
        EXPECT_EQ(engine->state(), EngineState::stopped);
        EXPECT_FALSE(engine->last_error().has_value());
        co_return o;
    }());
    EXPECT_EQ(first.code, "engine_start_timeout");
}

// The start is cancelled once its process runs. A cancellation is not a failure: the state stays
// starting and the process stays alive. Generation is refused until the later stop ends the
// process.
TEST(EngineStop, ACancelledStartLeavesItsProcessForTheNextStop) {
    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cpu", {{"never_ready", true}});
    h.run([&]() -> async::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto start = async::spawn(ex, "start", engine->start(klein()));
        co_await until([&] { return engine->alive(); });
        start.cancel();
        co_await start.wait();
        EXPECT_TRUE(start.cancelled());
        // Not a failure: no error, and the lock is free for the stop.
        EXPECT_EQ(engine->state(), EngineState::starting);
        EXPECT_FALSE(engine->last_error().has_value());
        EXPECT_TRUE(engine->alive());
        Outcome refused = co_await generation_outcome(*engine);
        EXPECT_EQ(refused.code, "engine_not_ready");
        co_await engine->stop();
    }());
    EXPECT_EQ(engine->state(), EngineState::stopped);
    EXPECT_TRUE(children().empty());
}

// Before any start, every field except state, backend and low_vram_mode is null.
TEST(EngineDescription, KeysInOrderBeforeAndAfterAStart) {
    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cuda", Json::object(), EngineConfig{.gpu_memory_gb = 6.0});
    EXPECT_EQ(util::dump_compact(engine->describe()),
              R"({"state":"stopped","model":null,"last_error":null,"backend":"cuda","device":null,)"
              R"("load_seconds":null,"low_vram_mode":false,"max_vram_gb":null,"cpu_fallback_reason":null,"pid":null})");
    Json ready, stopped;
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        ready = engine->describe();
        co_await engine->stop();
        stopped = engine->describe();
    }());
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this holds only while the description keeps its
    // keys in insertion order.
    for (auto it = ready.begin(); it != ready.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "model", "last_error", "backend", "device",
                                              "load_seconds", "low_vram_mode", "max_vram_gb",
                                              "cpu_fallback_reason", "pid"}));
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["model"], "flux2-klein-4b-q4");
    // With 6 GB of GPU memory the ready engine reports low_vram_mode true and max_vram_gb 5.4.
    // Before the start these were false and null.
    EXPECT_EQ(ready["low_vram_mode"], true);
    EXPECT_EQ(ready["max_vram_gb"], 5.4);
    EXPECT_EQ(ready["pid"], h.spawn_pids().at(0));
    EXPECT_TRUE(ready["load_seconds"].is_number_float());
    EXPECT_EQ(stopped["state"], "stopped");
    EXPECT_EQ(stopped["model"], nullptr);
    EXPECT_EQ(stopped["pid"], nullptr);
    // load_seconds survives the stop, while model and pid go back to null.
    EXPECT_EQ(stopped["load_seconds"], ready["load_seconds"]);
}
