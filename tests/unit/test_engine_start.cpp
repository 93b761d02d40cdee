// The engine's start: readiness, warm-up, the fall-back to the processor, and what a start
// that fails leaves behind.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include "image_server/async/task.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/platform/unique_fd.hpp"
#include "image_server/util/text.hpp"
#include "engine_harness.hpp"
#include "test_engine.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::engine;
using namespace test_support;

// Each scenario delays readiness in its own way: one has the capabilities probe answer 503 three
// times before it succeeds, the other keeps the engine from listening for 0.3 s so early probes
// are refused. Both must end in a ready engine from a single spawn.
TEST(EngineStart, ReadyAfterRefusedConnectionsOrSeveral503Answers) {
    for (const Json& scenario : {Json{{"ready_after_probes", 3}}, Json{{"listen_after_s", 0.3}}}) {
        SCOPED_TRACE(scenario.dump());
        EngineHarness h;
        h.add_model(klein());
        LogCapture logs;
        auto engine = h.engine("cpu", scenario);
        Json ready;
        h.run([&]() -> async::Task<void> {
            co_await engine->start(klein());
            // Taken while the engine is ready, before stop() changes its state.
            ready = engine->describe();
            EXPECT_TRUE(engine->alive());
            co_await engine->stop();
        }());
        EXPECT_EQ(ready["state"], "ready");
        // load_seconds is read after stop(), so a stop must keep the figure from the start.
        ASSERT_TRUE(engine->load_seconds().has_value());
        EXPECT_GT(*engine->load_seconds(), 0.0);

        auto requests = h.requests();
        size_t probes = std::count(requests.begin(), requests.end(), "GET /sdcpp/v1/capabilities");
        if (scenario.contains("ready_after_probes")) {
            // Three failed probes plus the one that succeeds make four. With refused connections
            // the count depends on timing, so only the lower bound below is checked there.
            EXPECT_EQ(probes, 4u);
        }
        EXPECT_GE(probes, 1u);
        // The warm-up job, byte for byte.
        EXPECT_EQ(h.bodies_of("/sdcpp/v1/img_gen"),
                  (std::vector<std::string>{
                      R"({"prompt":"warm-up","negative_prompt":"","width":256,"height":256,"seed":0,)"
                      R"("batch_count":1,"embed_image_metadata":false,"sample_params":{"sample_steps":1,)"
                      R"("guidance":{"txt_cfg":1.0}},"output_format":"png","output_compression":100})"}));

        auto spawns = h.spawns();
        ASSERT_EQ(spawns.size(), 1u);
        // The engine logger's first four info lines follow the start in order: the spawn command
        // line, the warm-up, readiness with load_seconds at one decimal, then the stop.
        auto info = logs.messages(spdlog::level::info, "image_server.engine.sdcpp");
        ASSERT_GE(info.size(), 4u);
        EXPECT_EQ(info[0], "Starting engine (cpu): " + util::join(spawns[0], " "));
        EXPECT_TRUE(util::starts_with(info[1], "Warm-up finished in ")) << info[1];
        EXPECT_EQ(info[2], "Engine ready in " + util::format_fixed(*engine->load_seconds(), 1) +
                               "s (model flux2-klein-4b-q4)");
        EXPECT_EQ(info[3], "Stopping engine");
        // The pid in the description matches the pid the harness recorded at spawn.
        EXPECT_EQ(ready["pid"], h.spawn_pids().at(0));
        // The working folder is the build's folder.
        EXPECT_EQ(h.records().at(0)["cwd"], engine->binary().parent_path().string());
    }
}

// In the second case only the '[ERROR]' line is appended, not the earlier 'loading weights'.
// Output with no such line, as in the third case, adds nothing to the message.
TEST(EngineStart, ExitWhileLoadingIsClassifiedFromTheOutput) {
    struct Case {
        Json scenario;
        std::string code;
        std::string message;
    };
    std::vector<Case> cases = {
        {Json::parse(R"({"oom":"load"})"), "out_of_memory",
         "The engine exited while loading the model" + OOM_ADVICE_TEXT},
        {Json::parse(R"({"exit_during_load":{"after_s":0.1,
                        "lines":["loading weights","[ERROR] failed to load model"]}})"),
         "engine_start_failed", "The engine exited while loading the model: [ERROR] failed to load model"},
        {Json::parse(R"({"exit_during_load":{"lines":["bye"]}})"), "engine_start_failed",
         "The engine exited while loading the model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario.dump());
        EngineHarness h;
        h.add_model(klein());
        auto engine = h.engine("cuda", c.scenario);
        Outcome out = h.run(outcome_of(engine->start(klein())));
        EXPECT_TRUE(out.engine_error);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.message, c.message);
        // A failed load leaves the error state and its message in place, yet the description still
        // names the model it tried to load.
        EXPECT_EQ(engine->state(), EngineState::error);
        EXPECT_EQ(engine->last_error(), c.message);
        EXPECT_EQ(engine->describe()["model"], "flux2-klein-4b-q4");
        EXPECT_FALSE(engine->alive());
        EXPECT_TRUE(children().empty());
        EXPECT_EQ(h.spawns().size(), 1u);  // no fall-back for a load failure
    }
}

TEST(EngineStart, TheCauseOfAnExitStandsAboveItsUsageTextAndTheExitCodeInTheEngineLog) {
    // The engine program refuses an argument it does not know with one error line and then
    // pages of usage text, far more than the ring of recent lines holds.
    EngineHarness h;
    h.add_model(klein());
    // extra_args puts an argument on the command line that the program refuses.
    auto engine = h.engine("cpu", Json::object(), EngineConfig{.extra_args = {"--bogus-flag"}});
    Outcome out = h.run(outcome_of(engine->start(klein())));
    EXPECT_EQ(out.code, "engine_start_failed");
    EXPECT_EQ(out.message, "The engine exited while loading the model: [ERROR] test-sd-server - "
                           "unknown argument: --bogus-flag");
    // The tail holds its full TAIL_LINES, all later than the error line, yet the message above
    // still names that error line.
    EXPECT_EQ(engine->tail().size(), TAIL_LINES);
    std::string log = test_support::read_file(engine_log_file());
    // rfind takes the last start header, so output from any earlier start in the same log cannot
    // satisfy the search. The exit line must come after that header.
    auto started = log.rfind("==== starting cpu with flux2-klein-4b-q4");
    ASSERT_NE(started, std::string::npos);
    EXPECT_NE(log.find("==== engine exited with code 1", started), std::string::npos) << log.substr(started);
}

TEST(EngineStart, APortTakenBeforeTheEngineBindsItIsTriedOnceMore) {
    // Another program holds a port, as it may between the engine's port probe and its bind.
    TakenPort holder = take_loopback_port();
    // The port stays held for the whole loop, since holder lives until the test ends.
    const int taken = holder.port;

    struct Case {
        std::string name;
        int taken_times;  // how many probes give the taken port before a free one
        bool ready;
    };
    for (const Case& c : {Case{"taken once", 1, true}, Case{"taken twice", 2, false}}) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.add_model(klein());
        LogCapture logs;
        EngineConfig config;
        // The readiness probe reaches the other program, which never answers.
        config.options.timings.engine_request_timeout = Seconds(1);
        int probes = 0;
        // The counter makes the first taken_times calls return the held port. With 1, the second
        // spawn gets a free port. With 2, the retry lands on the held port too and the start gives
        // up, so exactly one retry is made.
        config.options.free_port = [&] { return probes++ < c.taken_times ? taken : platform::free_loopback_port(); };
        auto engine = h.engine("cpu", Json::object(), config);
        std::optional<std::string> last_error;
        Outcome out = h.run([&]() -> async::Task<Outcome> {
            Outcome o = co_await outcome_of(engine->start(klein()));
            // last_error is read before stop(), which clears the error of a failed start.
            last_error = engine->last_error();
            co_await engine->stop();
            co_return o;
        }());
        auto spawns = h.spawns();
        ASSERT_EQ(spawns.size(), 2u);
        EXPECT_EQ(spawns[0].at(4), std::to_string(taken));
        // Both cases log exactly one warning, for the retry. A failed second attempt is reported
        // only through the outcome.
        EXPECT_EQ(logs.messages(spdlog::level::warn, "image_server.engine.sdcpp"),
                  std::vector<std::string>{"The engine's port " + std::to_string(taken) +
                                           " was taken by another program; starting it again on another port"});
        if (c.ready) {
            EXPECT_FALSE(out.failed) << out.message;
            EXPECT_NE(spawns[1].at(4), std::to_string(taken));
        } else {
            EXPECT_EQ(out.code, "engine_start_failed");
            EXPECT_EQ(out.message, "The engine exited while loading the model: its port " + std::to_string(taken) +
                                       " on 127.0.0.1 was taken by another program");
            EXPECT_EQ(last_error, out.message);
        }
        // Every spawned process must be gone, whether the start succeeded and was stopped or
        // failed.
        EXPECT_TRUE(children().empty());
    }
}

// Both bounds come from engine_startup_timeout. The message prints 0.5 as '0.5s' and 1.0 as '1s'.
TEST(EngineStart, NeverReadyAndAHungWarmUpEndInTheStartUpTimeOut) {
    struct Case {
        Json scenario;
        double timeout;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{{"never_ready", true}}, 0.5, "The engine did not become ready within 0.5s"},
             // The warm-up runs under the engine lock: it gets the same bound.
             {{{"job_steps", 1}, {"step_delay_ms", 600000}}, 1.0,
              "The engine did not become ready within 1s"}}) {
        SCOPED_TRACE(c.scenario.dump());
        EngineHarness h;
        h.add_model(klein());
        EngineConfig config;
        // A timeout of a few tenths of a second keeps the never-ready case short.
        config.options.timings.engine_startup_timeout = Seconds(c.timeout);
        auto engine = h.engine("cpu", c.scenario, config);
        Outcome out = h.run(outcome_of(engine->start(klein())));
        EXPECT_EQ(out.code, "engine_start_timeout");
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(engine->state(), EngineState::error);
        EXPECT_FALSE(engine->alive());
        // The process may have been stopped before it wrote its record: it must simply be gone.
        EXPECT_TRUE(children().empty());
    }
}

TEST(EngineStart, WarmUpThatFailsOnTheGpuFallsBackToTheProcessorForGood) {
    EngineHarness h;
    h.add_model(klein());
    LogCapture logs;
    // Vulkan with 6 GB of GPU memory. The scenario fails the warm-up on every backend except the
    // processor.
    auto engine = h.engine("vulkan", {{"warmup_fails_unless_cpu", true}}, EngineConfig{.gpu_memory_gb = 6.0});
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        EXPECT_EQ(engine->state(), EngineState::ready);
        co_await engine->stop();
        co_await engine->start(klein());  // straight to the processor
        EXPECT_EQ(engine->state(), EngineState::ready);
        co_await engine->stop();
    }());
    const std::string prefix =
        "The model loaded but could not generate on this device: generate_image returned no results";
    // What the service container reads of any engine.
    const Engine& any = *engine;
    EXPECT_EQ(any.backend(), "vulkan");
    ASSERT_TRUE(any.cpu_fallback_reason().has_value());
    EXPECT_TRUE(util::starts_with(*any.cpu_fallback_reason(), prefix)) << *any.cpu_fallback_reason();
    EXPECT_TRUE(engine->on_cpu());
    EXPECT_EQ(engine->describe()["device"], "CPU");
    EXPECT_EQ(engine->describe()["cpu_fallback_reason"], *engine->cpu_fallback_reason());

    auto models = model_arguments(h.models().string());
    // head() rebuilds the expected start of each command: binary, listen address and port, then
    // the model arguments for klein. Only the port differs per spawn, so it is read back from each
    // recorded argv.
    auto head = [&](int port) {
        return concat({engine->binary().string(), "--listen-ip", "127.0.0.1", "--listen-port",
                       std::to_string(port)},
                      models.at(klein().id));
    };
    auto spawns = h.spawns();
    // Three spawns: the GPU attempt and its processor fall-back in the first start, then one
    // processor spawn in the second.
    ASSERT_EQ(spawns.size(), 3u);
    auto port_of = [](const std::vector<std::string>& argv) { return std::stoi(argv.at(4)); };
    // The GPU spawn has no --backend. The processor spawns add '--backend CPU' before the same
    // tail, so --max-vram 5.4, expected for this 6 GB GPU, is passed even on the processor.
    EXPECT_EQ(spawns[0], concat(head(port_of(spawns[0])), {"--vae-conv-direct", "--max-vram", "5.4"}));
    for (int i : {1, 2})
        EXPECT_EQ(spawns[i], concat(head(port_of(spawns[i])),
                                    {"--backend", "CPU", "--vae-conv-direct", "--max-vram", "5.4"}));
    auto warnings = logs.messages(spdlog::level::warn, "image_server.engine.sdcpp");
    // Only one warning: the second start goes straight to the processor and does not repeat it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "GPU failed the warm-up (" + *engine->cpu_fallback_reason() +
                               "); falling back to CPU. Generation will be slow.");
}

TEST(EngineStart, WarmUpFailuresWithoutFallBack) {
    struct Case {
        std::string name;
        std::string backend;
        Json scenario;
        std::string code;
        std::string message_prefix;
        size_t spawns;
        bool reason;
    };
    // spawns shows how far each case got. Only the vulkan case re-spawns on the processor and
    // records a fall-back reason. The processor-only, out-of-memory and crash failures all end
    // after the first spawn.
    std::vector<Case> cases = {
        {"already on the processor", "cpu", {{"warmup_fails_unless_cpu", true}}, "warmup_failed",
         "The model loaded but could not generate on this device: generate_image returned no results", 1,
         false},
        {"out of memory", "cuda", {{"oom", "job"}}, "out_of_memory",
         "generate_image returned no results", 1, false},
        {"crash during the warm-up", "cuda",
         {{"crash_during_job", {{"after_steps", 0}, {"lines", Json::array({"[ERROR] GGML_ASSERT(ctx) failed"})}}}},
         "engine_crashed", "The engine stopped unexpectedly: [ERROR] GGML_ASSERT(ctx) failed", 1, false},
        {"the processor fails as well", "vulkan", {{"job_fails", {{"message", "no good"}}}},
         "warmup_failed", "The model loaded but could not generate on this device: no good", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.add_model(klein());
        auto engine = h.engine(c.backend, c.scenario);
        Outcome out = h.run(outcome_of(engine->start(klein())));
        EXPECT_EQ(out.code, c.code);
        EXPECT_TRUE(util::starts_with(out.message, c.message_prefix)) << out.message;
        // Out-of-memory and crash messages are checked whole; the warm-up failures only by their
        // prefix.
        if (c.code == "out_of_memory") {
            EXPECT_EQ(out.message, c.message_prefix + OOM_ADVICE_TEXT);
        }
        if (c.code == "engine_crashed") {
            EXPECT_EQ(out.message, c.message_prefix);
        }
        EXPECT_EQ(engine->state(), EngineState::error);
        EXPECT_EQ(engine->last_error(), out.message);
        EXPECT_EQ(engine->cpu_fallback_reason().has_value(), c.reason);
        if (c.reason) {
            EXPECT_TRUE(util::starts_with(*engine->cpu_fallback_reason(), c.message_prefix));
            EXPECT_EQ(engine->describe()["device"], "CPU");
        }
        EXPECT_EQ(h.spawns().size(), c.spawns);
        EXPECT_FALSE(engine->alive());
        // Every spawned process must be gone, including a GPU one that the fall-back replaced.
        for (int pid : h.spawn_pids()) EXPECT_TRUE(process_gone(pid));
    }
}

TEST(EngineStart, TwoStartsSpawnOnceAndAReadyEngineIsReused) {
    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cpu");
    LogCapture logs;
    h.run([&]() -> async::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Both starts are spawned before either runs, so they overlap. Still only one process is
        // spawned, and neither start reports an error.
        auto a = async::spawn(ex, "start-a", engine->start(klein()));
        auto b = async::spawn(ex, "start-b", engine->start(klein()));
        co_await a.wait();
        co_await b.wait();
        EXPECT_FALSE(a.error());
        EXPECT_FALSE(b.error());
        // Logs are cleared so the check below sees only the third start, which finds the engine
        // ready and logs nothing.
        logs.clear();
        co_await engine->start(klein());
        EXPECT_TRUE(logs.messages().empty());
        co_await engine->stop();
    }());
    EXPECT_EQ(h.spawns().size(), 1u);
}

TEST(EngineStart, MissingModelFilesStopTheRunningEngineAndNameTheFiles) {
    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cpu");
    Outcome out = h.run([&]() -> async::Task<Outcome> {
        // The first start runs Q4 and succeeds. The second asks for Q8, whose two missing files
        // are listed in the message in the order shown.
        co_await engine->start(klein());
        // The Q8 profile shares only the VAE with the Q4 one.
        co_return co_await outcome_of(engine->start(get_profile("flux2-klein-4b-q8")));
    }());
    EXPECT_EQ(out.code, "model_not_installed");
    EXPECT_EQ(out.message,
              "Model 'flux2-klein-4b-q8' is missing files: flux-2-klein-4b-Q8_0.gguf, Qwen3-4B-Q8_0.gguf");
    // The refused switch leaves the engine stopped rather than in error: no profile, no
    // last_error, and the Q4 process gone.
    EXPECT_EQ(engine->state(), EngineState::stopped);
    EXPECT_FALSE(engine->profile().has_value());
    EXPECT_FALSE(engine->last_error().has_value());
    EXPECT_FALSE(engine->alive());
    EXPECT_TRUE(process_gone(h.spawn_pids().at(0)));
}

TEST(EngineStart, AProgramThatCannotBeStartedLeavesTheEngineInError) {
    EngineHarness h;
    h.add_model(klein());
    // Built directly rather than through h.engine(), with the binary path under the harness bin
    // folder, the cpu backend and fast options.
    SdCppEngine engine(h.loop.executor(), h.bin() / "cpu" / "sd-server", "cpu", h.store(),
                       test_support::engine_logs_dir(), {}, {}, {}, fast_engine_options());
    Outcome out = h.run(outcome_of(engine.start(klein())));
    EXPECT_TRUE(out.failed);
    // The outcome is a failure but is not flagged as an engine error. The engine still moves to
    // error and keeps the same message.
    EXPECT_FALSE(out.engine_error);
    EXPECT_EQ(engine.state(), EngineState::error);
    EXPECT_EQ(engine.last_error(), out.message);
    EXPECT_FALSE(engine.alive());
}

TEST(EngineStart, TheEngineInheritsNoDescriptorOfTheServer) {
    // A listening socket of the server, made without close-on-exec.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 4), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(sock, &st), 0);
    // fstat yields the socket's inode. Socket links under /proc/<pid>/fd read as 'socket:[inode]',
    // so this text identifies the same socket if the child has it.
    const std::string ours = "socket:[" + std::to_string(st.st_ino) + "]";

    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cpu");
    std::vector<std::string> targets;
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        int pid = engine->describe()["pid"].get<int>();
        // Listed while the engine runs. A link that cannot be read adds an empty entry rather than
        // ending the loop.
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code ec;
            targets.push_back(fs::read_symlink(entry.path(), ec).string());
        }
        co_await engine->stop();
    }());
    ::close(sock);
    // At least three entries show the listing worked. None may be the server's socket, even though
    // it was opened without close-on-exec.
    EXPECT_GE(targets.size(), 3u);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), ours), 0) << util::join(targets, " ");
}

TEST(EngineStart, EngineDiesWithAServerKilledBySigkill) {
    TempDir dir;
    platform::SpawnOptions options;
    options.argv = {test_support::test_program("engine-host").string(), (dir / "data").string()};
    options.output = platform::Output::separate;
    platform::ChildProcess host(options);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads the host's output one byte at a time, polling 100 ms per turn, until a full line
    // arrives or 60 s pass. A read that returns anything but one byte ends the loop.
    while ((line.empty() || line.back() != '\n') && std::chrono::steady_clock::now() < deadline) {
        pollfd p{host.output_fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(host.output_fd(), &c, 1) != 1) break;
        line += c;
    }
    ASSERT_FALSE(line.empty()) << "the host did not report its engine";
    // The line carries the engine's pid as printed by the engine-host program.
    int engine_pid = std::stoi(line);
    // pidfd_open gives a descriptor that polls readable once that process exits. It fails if the
    // pid is already gone.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, engine_pid, 0));
    ASSERT_GE(pidfd, 0) << "the engine is not running";

    // The host is killed and reaped; the engine then has 2 s to exit by itself.
    host.kill();
    host.wait();
    pollfd p{pidfd, POLLIN, 0};
    bool gone = ::poll(&p, 1, 2000) == 1;
    // A surviving engine is killed here so the failing check leaves no process behind.
    if (!gone) ::kill(engine_pid, SIGKILL);
    ::close(pidfd);
    EXPECT_TRUE(gone) << "the engine outlived its server by more than 2 s";
}
