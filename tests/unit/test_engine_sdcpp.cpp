// The stable-diffusion.cpp engine against the test engine program: command lines, start with
// readiness, warm-up and fall-back, the job protocol with progress and cancel, output capture
// and the engine log, failure wording, stop, and the engine process's ties to the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/regex.hpp>

#include "async_helpers.hpp"
#include "image_server/async/event.hpp"
#include "image_server/async/task.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/engine/sdcpp.hpp"
#include "image_server/errors.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"
#include "test_png.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::engine;
using test_support::LogCapture;
using test_support::TempDir;

namespace {

// Shorthands for the two catalog profiles the tests use. klein() is the profile most tests install
// and start; qwen() is used where the LoRA and reference-image fields of a job body matter.
const ModelProfile& klein() { return get_profile("flux2-klein-4b-q4"); }
const ModelProfile& qwen() { return get_profile("qwen-image-edit-2511-q4"); }

// Probes and polls run every 20 ms, and stops wait seconds rather than longer, so tests finish
// quickly. The 60 s start-up bound stays wide so a slow machine does not fail tests that are not
// about time-outs; those tests set their own, shorter bound.
EngineOptions fast_options() {
    EngineOptions options;
    Timings& t = options.timings;
    t.engine_startup_timeout = Seconds(60);
    t.engine_probe_interval = Seconds(0.02);
    t.engine_poll_interval = Seconds(0.02);
    t.engine_terminate_wait = Seconds(10);
    t.engine_kill_wait = Seconds(5);
    t.engine_connect_timeout = Seconds(2);
    t.engine_request_timeout = Seconds(10);
    t.list_devices_timeout = Seconds(20);
    return options;
}

// Per-engine settings that Harness::engine passes straight to the SdCppEngine constructor. The
// tests build it with designated initialisers, which must follow this field order. The defaults
// mean no user arguments, no configured device, no known GPU memory and the fast timings.
struct Config {
    std::vector<std::string> extra_args;
    std::optional<std::string> device;
    std::optional<double> gpu_memory_gb;
    EngineOptions options = fast_options();
};

// A data folder with the test engine installed as an engine build, the model store, and one
// event loop for the test's coroutine.
struct Harness {
    // Each Harness owns a fresh temporary folder, so the installed binary, the model files and the
    // records never carry over between cases. The table-driven tests build a new Harness inside
    // their loop for this reason.
    TempDir dir;
    async::EventLoop loop;

    fs::path bin() const { return dir / "bin"; }
    fs::path models() const { return dir / "models"; }
    fs::path record_file() const { return dir / "records.jsonl"; }
    // A new ModelStore object is built on each call, always over the same models folder.
    ModelStore store() const { return ModelStore(models()); }
    void add_model(const ModelProfile& profile) const {
        test_support::install_model_files(store(), profile);
    }

    // Installs the test engine program under bin/<backend> with `scenario`, then builds an engine
    // on this harness's loop. The record_file key is written into every scenario so the program's
    // records land in records.jsonl, which the helpers below read back. `scenario` is taken by
    // value, so the caller's JSON is left untouched.
    std::unique_ptr<SdCppEngine> engine(const std::string& backend, Json scenario = Json::object(),
                                        Config config = {}) {
        scenario["record_file"] = record_file().string();
        fs::path binary = test_support::install_test_engine(bin(), backend, scenario);
        return std::make_unique<SdCppEngine>(loop.executor(), binary, backend, store(),
                                             test_support::engine_logs_dir(), config.extra_args,
                                             config.device, config.gpu_memory_gb, config.options);
    }

    // Runs `main` to completion on this harness's loop through run_async and returns its result.
    // Every engine call in a test goes through it, so the engine and the test's coroutine share
    // the executor the engine was built with.
    template <class T>
    T run(async::Task<T> main) {
        return test_support::run_async(loop, std::move(main));
    }

    // Starts `engine` with `profile`, runs one generation and stops it; the images.
    std::vector<std::string> generate_once(SdCppEngine& engine, const ModelProfile& profile,
                                           const GenerationRequest& request) {
        // The lambda is called at once and its coroutine refers to the captured references. That
        // holds only because run does not return until the task is done. stop comes after
        // generate, so callers use this helper only for generations that are expected to succeed.
        return run([&]() -> async::Task<std::vector<std::string>> {
            co_await engine.start(profile);
            async::Event cancel;
            auto out = co_await engine.generate(request, cancel);
            co_await engine.stop();
            co_return out;
        }());
    }

    std::vector<Json> records() const { return test_support::read_records(record_file()); }
    // The argument vectors of the engine processes started to serve (device listings apart).
    std::vector<std::vector<std::string>> spawns() const {
        // Device listings are told apart from serving processes only by the --list-devices flag in
        // their argument vector. The golden tests compare these vectors element by element.
        std::vector<std::vector<std::string>> out;
        for (const auto& r : records())
            if (r["event"] == "start") {
                auto argv = r["argv"].get<std::vector<std::string>>();
                if (std::find(argv.begin(), argv.end(), "--list-devices") == argv.end())
                    out.push_back(argv);
            }
        return out;
    }
    int listings() const {
        // Counts the device-listing processes. The command-line tests expect at most one per
        // engine object, however many command lines it builds.
        int n = 0;
        for (const auto& r : records())
            if (r["event"] == "start") {
                auto argv = r["argv"].get<std::vector<std::string>>();
                if (std::find(argv.begin(), argv.end(), "--list-devices") != argv.end()) ++n;
            }
        return n;
    }
    std::vector<int> spawn_pids() const {
        // Start records whose argv has more than two entries, in record order. Tests use at(0) as
        // the pid of the first such process and compare it with describe()["pid"].
        std::vector<int> out;
        for (const auto& r : records())
            if (r["event"] == "start" && r["argv"].size() > 2) out.push_back(r["pid"].get<int>());
        return out;
    }
    // "METHOD path" of every request the engine program received, in order.
    std::vector<std::string> requests() const {
        // Each entry is method and path joined by one space, for example "GET
        // /sdcpp/v1/capabilities". Tests count probes and find the cancel request in this list.
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r["event"] == "request")
                out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return out;
    }
    std::vector<std::string> bodies_of(const std::string& path) const {
        // The raw request bodies, not parsed JSON. This lets the job tests check key order, number
        // format and escaping byte for byte.
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r["event"] == "request" && r["path"] == path) out.push_back(r["body"].get<std::string>());
        return out;
    }
};

// How a coroutine ended: nothing, or the failure's kind, code and text.
struct Outcome {
    // `failed` is set for any std::exception, and `engine_error` only for EngineError. `code`
    // stays empty for other exceptions. When nothing was thrown, every field keeps its default.
    bool failed = false;
    bool engine_error = false;
    std::string code;
    std::string message;
    // The caught exception itself, kept next to its text.
    std::exception_ptr error;
};

// Turns a thrown failure into a value, so a test can check the code and text and still reach the
// lines after the failing call, such as a stop. EngineError is caught first so its code survives.
// Anything not derived from std::exception still propagates.
async::Task<Outcome> outcome_of(async::Task<void> work) {
    Outcome out;
    try {
        co_await std::move(work);
    } catch (const EngineError& e) {
        out = {true, true, e.code(), e.what(), std::current_exception()};
    } catch (const std::exception& e) {
        out = {true, false, "", e.what(), std::current_exception()};
    }
    co_return out;
}

// Adapts generate's Task<std::vector<std::string>> to the Task<void> that outcome_of takes; the
// images are awaited and dropped.
async::Task<void> ignore_images(async::Task<std::vector<std::string>> work) {
    std::vector<std::string> images = co_await std::move(work);
    (void)images;
}

// Small sizes and two steps keep the test engine's jobs short. Tests that need longer jobs raise
// `steps` on their copy.
GenerationRequest small_request() {
    GenerationRequest r;
    r.prompt = "a lighthouse";
    r.width = 128;
    r.height = 64;
    r.steps = 2;
    r.cfg_scale = 1.0;
    r.seed = 7;
    return r;
}

bool process_gone(int pid) {
    // A failing signal-0 probe means the process is gone only for ESRCH; EPERM, for example,
    // returns false.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A zombie that its new parent has not reaped yet is gone as well.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter comes right after the ") " that closes the command name in
    // /proc/<pid>/stat. rfind is used because the name itself may contain ')'. A missing file
    // gives empty text, and then the result is false.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The child processes of this test process that have not been reaped yet.
std::vector<int> children() {
    std::vector<int> out;
    // Each thread of this process has its own children list under /proc/self/task, so all of them
    // are read. A child made by any thread of the test counts, and a spawned engine that was never
    // reaped shows up here.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    // `a` is taken by value, so callers can pass a braced list or a temporary and get a new vector
    // back without changing their own.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    // compare with a count past the end of `s` compares only what is there, so a string shorter
    // than `prefix` gives false and does not throw.
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command line

namespace {

// What every catalog profile adds to the command line, paths under `m`.
std::map<std::string, std::vector<std::string>> model_arguments(const std::string& m) {
    // The expected arguments for each of the five catalog profiles, with file paths under the
    // models folder `m`. The qwen entry also passes `m` itself as its LoRA folder. These follow
    // the listen address and port and come before any device, memory or user argument.
    return {
        {"flux2-klein-4b-q4",
         {"--diffusion-model", m + "/flux-2-klein-4b-Q4_0.gguf", "--llm", m + "/Qwen3-4B-Q4_K_M.gguf",
          "--vae", m + "/flux2-vae.safetensors", "--diffusion-fa", "--cfg-scale", "1.0", "--steps",
          "4", "--sampling-method", "euler"}},
        {"flux2-klein-4b-q8",
         {"--diffusion-model", m + "/flux-2-klein-4b-Q8_0.gguf", "--llm", m + "/Qwen3-4B-Q8_0.gguf",
          "--vae", m + "/flux2-vae.safetensors", "--diffusion-fa", "--cfg-scale", "1.0", "--steps",
          "4", "--sampling-method", "euler"}},
        {"z-image-turbo-q8",
         {"--diffusion-model", m + "/z_image_turbo-Q8_0.gguf", "--llm", m + "/Qwen3-4B-Q8_0.gguf",
          "--vae", m + "/ae.safetensors", "--diffusion-fa", "--cfg-scale", "1.0", "--steps", "8",
          "--sampling-method", "euler"}},
        {"flux1-schnell-q4",
         {"--diffusion-model", m + "/flux1-schnell-q4_k.gguf", "--clip_l", m + "/clip_l.safetensors",
          "--t5xxl", m + "/t5-v1_1-xxl-encoder-Q8_0.gguf", "--vae", m + "/ae.safetensors",
          "--diffusion-fa", "--cfg-scale", "1.0", "--steps", "4", "--sampling-method", "euler"}},
        {"qwen-image-edit-2511-q4",
         {"--diffusion-model", m + "/qwen-image-edit-2511-Q4_K_S.gguf", "--llm",
          m + "/Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf", "--llm_vision",
          m + "/Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", "--vae", m + "/qwen_image_vae.safetensors",
          "--lora-model-dir", m, "--diffusion-fa", "--flow-shift", "3", "--model-args",
          "qwen_image_zero_cond_t=true", "--vae-tiling", "--cfg-scale", "1.0", "--steps", "4",
          "--sampling-method", "euler"}},
    };
}

// A device listing for the test program to print: one line per device, name and description
// separated by a tab. With two GPU lines here, the expected choice is the second, Vulkan1.
const Json TWO_VULKAN_GPUS = {
    {"list_devices",
     {{"lines",
       {"CPU\tAMD Ryzen 7", "Vulkan0\tIntel(R) UHD Graphics 770", "Vulkan1\tNVIDIA GeForce RTX 4070"}}}}};
// A listing of two lines that, as the case name using it says, holds only one usable GPU. The
// expected command line then carries no --backend at all.
const Json ONE_VULKAN_GPU = {
    {"list_devices", {{"lines", {"Vulkan0\tAMD Radeon RX 7600", "Vulkan1\tllvmpipe (LLVM 15.0.7)"}}}}};

}  // namespace

TEST(EngineCommandLine, GoldenVectorsForEveryProfileAndBuild) {
    struct Case {
        std::string name;
        std::string backend;
        Json scenario;
        Config config;
        std::vector<std::string> tail;  // after the model arguments
        int listings;
    };
    // Each case gives the backend, scenario and settings, the tail expected after the model
    // arguments, and the number of device listings. Only a vulkan build with neither a configured
    // device nor a user --backend runs a listing. A configured device goes before
    // --vae-conv-direct, while the user's own --backend is appended after it unchanged.
    std::vector<Case> cases = {
        {"cuda", "cuda", Json::object(), {}, {"--vae-conv-direct", "--sage-attn"}, 0},
        {"vulkan, two GPUs listed", "vulkan", TWO_VULKAN_GPUS, {},
         {"--backend", "Vulkan1", "--vae-conv-direct"}, 1},
        {"vulkan, one usable GPU", "vulkan", ONE_VULKAN_GPU, {}, {"--vae-conv-direct"}, 1},
        {"vulkan, --backend among the user's arguments", "vulkan", TWO_VULKAN_GPUS,
         Config{.extra_args = {"--backend", "Vulkan0", "--vae-tiling"}},
         {"--vae-conv-direct", "--backend", "Vulkan0", "--vae-tiling"}, 0},
        {"configured device, and the user's own --backend", "vulkan", TWO_VULKAN_GPUS,
         Config{.extra_args = {"--backend", "Vulkan1"}, .device = "Vulkan0"},
         {"--backend", "Vulkan0", "--vae-conv-direct", "--backend", "Vulkan1"}, 0},
        {"configured device on cuda", "cuda", Json::object(), Config{.device = "CUDA1"},
         {"--backend", "CUDA1", "--vae-conv-direct", "--sage-attn"}, 0},
        {"cpu", "cpu", Json::object(), Config{.extra_args = {"--threads", "4"}},
         {"--threads", "4"}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto engine = h.engine(c.backend, c.scenario, c.config);
        auto models = model_arguments(h.models().string());
        std::vector<std::vector<std::string>> got;
        h.run([&]() -> async::Task<void> {
            // One command line per catalog profile with the fixed port 4321. No model files are
            // installed, so building a command line does not need them.
            for (const auto& profile : PROFILES) {
                std::vector<std::string> argv = co_await engine->command(profile, 4321);
                got.push_back(argv);
            }
        }());
        ASSERT_EQ(got.size(), PROFILES.size());
        size_t i = 0;
        for (const auto& profile : PROFILES) {
            std::vector<std::string> expected{engine->binary().string(), "--listen-ip", "127.0.0.1",
                                              "--listen-port", "4321"};
            // Expected line: binary, listen address and port, the profile's model arguments, then
            // the case's tail. The tail is the same for every profile of a build.
            expected = concat(concat(expected, models.at(profile.id)), c.tail);
            EXPECT_EQ(got[i++], expected) << profile.id;
        }
        // Five command lines, one listing at most: the device choice is kept by the engine.
        EXPECT_EQ(h.listings(), c.listings);
        // No gpu_memory_gb is given in any of these cases, so no case may produce a memory cap.
        EXPECT_FALSE(engine->max_vram_gb().has_value());
    }
}

TEST(EngineCommandLine, LowMemoryCapAndItsSuppressionByTheUsersArguments) {
    struct Case {
        std::string name;
        std::string backend;
        Config config;
        std::vector<std::string> tail;
        std::optional<double> cap;
    };
    // Worked values from the cases: 6 GB gives a cap of 5.4, 8 GB gives none, and 1.2 GB gives
    // 1.0. A user --max-vram suppresses the cap, so their "3" is the only one on the line. A cpu
    // build never gets a cap.
    std::vector<Case> cases = {
        {"6 GB GPU", "cuda", Config{.gpu_memory_gb = 6.0},
         {"--vae-conv-direct", "--sage-attn", "--max-vram", "5.4"}, 5.4},
        {"8 GB GPU", "cuda", Config{.gpu_memory_gb = 8.0}, {"--vae-conv-direct", "--sage-attn"},
         std::nullopt},
        {"tiny GPU", "vulkan", Config{.device = "Vulkan0", .gpu_memory_gb = 1.2},
         {"--backend", "Vulkan0", "--vae-conv-direct", "--max-vram", "1.0"}, 1.0},
        {"user's cap", "cuda", Config{.extra_args = {"--max-vram", "3"}, .gpu_memory_gb = 6.0},
         {"--vae-conv-direct", "--sage-attn", "--max-vram", "3"}, std::nullopt},
        {"cpu build", "cpu", Config{.gpu_memory_gb = 6.0}, {}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        LogCapture logs;
        auto engine = h.engine(c.backend, Json::object(), c.config);
        std::vector<std::string> argv = h.run(engine->command(klein(), 5000));
        auto models = model_arguments(h.models().string());
        std::vector<std::string> expected{engine->binary().string(), "--listen-ip", "127.0.0.1",
                                          "--listen-port", "5000"};
        EXPECT_EQ(argv, concat(concat(expected, models.at(klein().id)), c.tail));
        EXPECT_EQ(engine->max_vram_gb(), c.cap);
        // The description's low_vram_mode follows whether a cap was chosen, and so does the info
        // log line that announces it.
        EXPECT_EQ(engine->describe()["low_vram_mode"], c.cap.has_value());
        auto lines = logs.messages(spdlog::level::info, "image_server.engine.sdcpp");
        bool logged = std::any_of(lines.begin(), lines.end(),
                                  [](const std::string& l) { return starts_with(l, "Low-memory mode: "); });
        EXPECT_EQ(logged, c.cap.has_value());
        if (c.name == "6 GB GPU") {
            // The one exact wording checked: profile id, its rough need, the GPU size with one
            // decimal, and the cap.
            EXPECT_EQ(lines, (std::vector<std::string>{"Low-memory mode: flux2-klein-4b-q4 needs ~6 GB, "
                                                       "GPU has 6.0 GB; capping VRAM at 5.4 GB"}));
        }
    }
}

TEST(EngineCommandLine, DeviceChoiceIsLoggedAndDecidesWhetherTheEngineIsOnTheProcessor) {
    {
        Harness h;
        LogCapture logs;
        auto engine = h.engine("vulkan", TWO_VULKAN_GPUS);
        // Before any command line is built, the device choice is unset (nullopt). It is decided by
        // the first command() call and then kept.
        EXPECT_FALSE(engine->device_args().has_value());
        h.run(engine->command(klein(), 1));
        EXPECT_EQ(engine->device_args(), (std::vector<std::string>{"--backend", "Vulkan1"}));
        EXPECT_EQ(engine->describe()["device"], "Vulkan1");
        EXPECT_TRUE(logs.contains("Multiple Vulkan GPUs found; using Vulkan1"));
        EXPECT_FALSE(engine->on_cpu());
    }
    struct Case {
        std::string backend;
        Config config;
        bool on_cpu;
    };
    // Whether the engine runs on the processor comes from the configured device or the build, not
    // from the user's arguments. cuda with the user's "--backend CPU" still reports false, and
    // vulkan configured with device "cpu" reports true.
    for (const auto& c : std::vector<Case>{{"vulkan", Config{.device = "cpu"}, true},
                                           {"cuda", Config{.extra_args = {"--backend", "CPU"}}, false},
                                           {"cpu", Config{}, true}}) {
        Harness h;
        auto engine = h.engine(c.backend, Json::object(), c.config);
        h.run(engine->command(klein(), 1));
        EXPECT_EQ(engine->on_cpu(), c.on_cpu) << c.backend;
    }
}

TEST(EngineCommandLine, AHangingDeviceListingDoesNotHoldTheEventLoop) {
    Harness h;
    Config config;
    // The listing in this scenario hangs, so command() can only return once this 1 s bound ends
    // it.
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
        // A 50 ms ticker on the same loop. If the listing blocked the loop thread, the ticker
        // could not record its entry before "listing ended".
        auto ticker = async::spawn(ex, "ticker", tick());
        std::vector<std::string> argv = co_await engine->command(klein(), 1);
        order.push_back("listing ended");
        co_await ticker.wait();
        EXPECT_EQ(argv.back(), "--vae-conv-direct");  // no device from a listing that timed out
    }());
    // The ticker finished while command() was still waiting on the listing, which proves the wait
    // gave up the event loop.
    EXPECT_EQ(order, (std::vector<std::string>{"loop ran", "listing ended"}));
    // After a timed-out listing the choice is recorded as an empty vector, not as unset. Later
    // command lines therefore do not list again.
    EXPECT_EQ(engine->device_args(), std::vector<std::string>{});
}

TEST(EngineCommandLine, TheCallersArgumentListIsCopied) {
    Harness h;
    std::vector<std::string> args{"--vae-tiling"};
    Config config;
    config.extra_args = args;
    auto engine = h.engine("cpu", Json::object(), config);
    args.push_back("--changed");
    // The engine must keep the arguments it was given at construction, whatever the caller's
    // vector does afterwards.
    EXPECT_EQ(engine->extra_args(), (std::vector<std::string>{"--vae-tiling"}));
}

// ---------------------------------------------------------------------------------------------
// Output capture and failure wording

TEST(EngineOutputLines, SplitsAtEveryCarriageReturnAndLineFeed) {
    LineSplitter s;
    // "\r" ends "word" and the "\n" after it ends an empty line, so one CRLF gives two lines. The
    // text after the last break is held back as pending, then joined with the next feed to make
    // "next half".
    EXPECT_EQ(s.feed("word\r\nnext"), (std::vector<std::string>{"word", ""}));
    EXPECT_EQ(s.pending(), "next");
    EXPECT_EQ(s.feed(" half\r|==>| 1/4 - 2s\r|===>| 2/4 - 2s"),
              (std::vector<std::string>{"next half", "|==>| 1/4 - 2s"}));
    // A lone "\n" finishes the held bar, and with nothing after it the pending text is empty.
    // Input with no break returns no lines and is only held back.
    EXPECT_EQ(s.feed("\n"), (std::vector<std::string>{"|===>| 2/4 - 2s"}));
    EXPECT_EQ(s.pending(), "");
    EXPECT_TRUE(s.feed("no break yet").empty());
}

TEST(EngineOutputLines, RingProgressAndLogKeepTheirOwnLines) {
    // EngineOutput takes every line of one engine process under a generation handle from
    // begin_process. Lines of the form "n/m" between bars set the progress pair. Other non-blank
    // lines go into a bounded ring of recent lines; progress lines do not.
    auto output = std::make_shared<EngineOutput>(engine_logger(test_support::engine_logs_dir()));
    auto g = output->begin_process();
    // Leading spaces and a trailing terminal escape do not stop the line from counting as progress
    // 3/20; the line also stays out of the ring.
    output->take_line(g, "  |=====>    | 3/20 - 1.25s/it\x1b[K");
    EXPECT_EQ(output->progress(), (Progress{3, 20}));
    output->take_line(g, "|==========| 20/20 - 0.50s/it");
    EXPECT_EQ(output->progress(), (Progress{20, 20}));
    // A line of only spaces and tabs is dropped. "  model loaded   " keeps its leading spaces but
    // loses its trailing ones. Invalid UTF-8 bytes come back as U+FFFD, which is EF BF BD in
    // UTF-8. "100% done" is not a bar, so it is kept.
    output->take_line(g, "   \t ");
    output->take_line(g, "  model loaded   ");
    output->take_line(g, std::string("bad \xFF\xFE bytes"));
    output->take_line(g, "100% done");
    // A progress bar beyond what the pair can hold is still a progress line.
    output->take_line(g, "| 99999999999999999999/2 - x");
    EXPECT_EQ(output->progress(), (Progress{20, 20}));
    EXPECT_EQ(output->tail(), (std::vector<std::string>{"  model loaded", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
                                                        "100% done"}));
    output->reset_progress();
    EXPECT_FALSE(output->progress().has_value());

    for (int i = 1; i <= 81; ++i) output->take_line(g, "line " + std::to_string(i));
    auto tail = output->tail();
    ASSERT_EQ(tail.size(), TAIL_LINES);
    EXPECT_EQ(tail.front(), "line 2");
    EXPECT_EQ(tail.back(), "line 81");

    // The next process starts with an empty ring; the old reader's late lines stay out of it.
    auto next = output->begin_process();
    EXPECT_TRUE(output->tail().empty());
    output->take_line(g, "late line of the old process");
    output->take_line(g, "| 5/9 - late bar");
    output->take_line(next, "first line of the new one");
    EXPECT_EQ(output->tail(), (std::vector<std::string>{"first line of the new one"}));
    EXPECT_FALSE(output->progress().has_value());
}

TEST(EngineOutputLines, TheReaderDrainsAPipeAndDropsAnUnfinishedLastPiece) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string bytes;
    // 10000 bytes spans several reads and crosses the 3000-byte write pieces, so the splitter must
    // join a line from many chunks.
    std::string long_line(10000, 'x');  // longer than one read
    bytes += "first\r\n" + long_line + "\n|=>| 1/2 - a\r|==>| 2/2 - a\nunfinished";
    // The writer runs on its own thread and closes its end when done. That gives pump_output,
    // which runs on this thread, the end of file it reads up to.
    std::thread writer([fd = fds[1], bytes] {
        for (size_t at = 0; at < bytes.size(); at += 3000) {
            auto n = ::write(fd, bytes.data() + at, std::min<size_t>(3000, bytes.size() - at));
            (void)n;
        }
        ::close(fd);
    });
    auto output = std::make_shared<EngineOutput>(engine_logger(test_support::engine_logs_dir()));
    auto g = output->begin_process();
    pump_output(output, g, platform::UniqueFd(fds[0]));
    writer.join();
    // The trailing "unfinished" had no line break before end of file, so it is dropped rather than
    // stored. Both bars were read, and the last one, 2/2, is the progress left.
    EXPECT_EQ(output->tail(), (std::vector<std::string>{"first", long_line}));
    EXPECT_EQ(output->progress(), (Progress{2, 2}));
    // A zero wait succeeds, so the reader for `g` already counts as finished once pump_output has
    // returned.
    EXPECT_TRUE(output->wait_reader(g, Seconds(0)));
}

TEST(EngineFailureWording, OutOfMemoryAdviceTheNewestErrorLineOrNothing) {
    const std::string advice =
        ": the GPU ran out of memory. Try a smaller image size, a smaller model (such as FLUX.2 "
        "[klein] Q4), or close other GPU-heavy apps.";
    struct Case {
        std::vector<std::string> tail;
        std::string code;
        std::string message;
    };
    // The cases show the rules. Without lines, the bare message is used. Otherwise the newest line
    // containing "error" in any case is appended, even inside a word, as in "terrors". A line that
    // looks like running out of memory wins over any newer error line and gives out_of_memory plus
    // the advice, with no line quoted.
    std::vector<Case> cases = {
        {{}, "engine_crashed", "The engine stopped unexpectedly"},
        {{"[INFO ] loading", "[ERROR] failed to load model"}, "engine_crashed",
         "The engine stopped unexpectedly: [ERROR] failed to load model"},
        {{"Error: first", "Error: model file truncated", "done"}, "engine_crashed",
         "The engine stopped unexpectedly: Error: model file truncated"},
        {{"no errors in sight", "ggml: terrors of the deep"}, "engine_crashed",
         "The engine stopped unexpectedly: ggml: terrors of the deep"},
        {{"vk: OUTOFDEVICEMEMORY while allocating", "[ERROR] something else"}, "out_of_memory",
         "The engine stopped unexpectedly" + advice},
        {{"cudaMalloc failed: out of memory"}, "out_of_memory", "The engine stopped unexpectedly" + advice},
        {{"ggml_gallocr: FAILED TO ALLOCATE buffer"}, "out_of_memory",
         "The engine stopped unexpectedly" + advice},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_code(c.tail, "engine_crashed"), c.code);
        EXPECT_EQ(failure_message(c.tail, "The engine stopped unexpectedly"), c.message);
    }
}

TEST(EngineLog, OutputLinesAndStartMarkersGoToEngineLogOnly) {
    Harness h;
    h.add_model(klein());
    LogCapture logs;
    // The temp folder's name makes the marker unique, because every engine in the test run writes
    // to the same shared engine log. The "%s {}" text checks that the engine's output is logged
    // literally and never used as a format string.
    const std::string marker = "marker " + h.dir.path().filename().string();
    auto engine = h.engine("cpu", {{"load_lines", Json::array({marker + " 100% of %s {} loaded"})}});
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        co_await engine->stop();
    }());
    // A second engine object writes to the same file.
    auto second = h.engine("cpu", Json::object());
    fs::path file = test_support::engine_log_file();
    std::string text = test_support::read_file(file);
    auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    // Isolates the full log line that holds the marker, from the previous newline to the next.
    std::string line = text.substr(text.rfind('\n', at) + 1);
    line = line.substr(0, line.find('\n'));
    // Each record is a timestamp with comma and milliseconds, one space, then the engine's text
    // exactly as printed.
    static const boost::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (.*))");
    boost::smatch m;
    ASSERT_TRUE(boost::regex_match(line, m, record)) << line;
    EXPECT_EQ(m[1].str(), marker + " 100% of %s {} loaded");
    // The start banner naming build and profile must come before the marker's line.
    EXPECT_NE(text.rfind("==== starting cpu with flux2-klein-4b-q4", at), std::string::npos);
    // Progress bars stay out of the log, and nothing of the engine's output reaches the root.
    EXPECT_EQ(text.find("1.25s/it"), std::string::npos);
    EXPECT_FALSE(logs.contains(marker));
    // Asking for the engine logger again for another folder gives one at info level, and the
    // shared file's path stays the same.
    EXPECT_EQ(engine_logger(h.dir.path())->level(), spdlog::level::info);
    EXPECT_EQ(test_support::engine_log_file(), file);
}

TEST(EngineLog, RotatesBeforeARecordThatWouldReachTheLimitAndKeepsTwoBackups) {
    TempDir dir;
    fs::path logs = dir / "logs";
    fs::create_directories(logs);
    // 4999990 bytes: the first record would make the file reach 5000000, so the file is shifted to
    // engine.log.1 before that record is written. The fresh file then holds only that record and
    // no 'a'.
    test_support::write_file(logs / "engine.log", std::string(4999990, 'a'));
    spdlog::logger logger("rotation", engine_log_sink(logs));
    logger.info("{}", "first record");
    EXPECT_EQ(fs::file_size(logs / "engine.log.1"), 4999990u);
    std::string fresh = test_support::read_file(logs / "engine.log");
    EXPECT_NE(fresh.find(" first record\n"), std::string::npos) << fresh;
    EXPECT_EQ(fresh.find('a'), std::string::npos);

    const std::string big(2600000, 'b');
    // Trace: the first 2.6 MB record fits beside the small record. The second would exceed
    // 5000000, so the files shift and the 'a' file moves to .2. The third shifts again: the 'a'
    // file is dropped and the old first file becomes .2. So .2 has no 'a' and no .3 exists.
    logger.info("{}", big);  // fits: 2.6 MB
    logger.info("{}", big);  // would pass 5000000: shifts the files first
    logger.info("{}", big);
    EXPECT_TRUE(fs::exists(logs / "engine.log.2"));
    EXPECT_FALSE(fs::exists(logs / "engine.log.3"));
    EXPECT_EQ(test_support::read_file(logs / "engine.log.2").find('a'), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Answers of the engine program

TEST(EngineAnswers, JobIdsMustBePlainText) {
    // An id is accepted as a string of plain characters, or as a non-negative integer turned into
    // text, so 42 becomes "42". Path separators, "..", spaces, '?', '%', empty or null ids, a
    // missing id, negative or fractional numbers, non-objects and non-JSON bodies all raise
    // MalformedAnswer. This keeps the id safe to splice into a request path.
    EXPECT_EQ(parse_job_id(R"({"id":"job_6b23128a-00000000","status":"queued"})"),
              "job_6b23128a-00000000");
    EXPECT_EQ(parse_job_id(R"({"id":42})"), "42");
    for (const char* body : {R"({"id":"../../capabilities"})", R"({"id":"a/b"})", R"({"id":"a b"})",
                             R"({"id":"x?y"})", R"({"id":"%2e%2e"})", R"({"id":""})", R"({"id":null})",
                             R"({"status":"queued"})", R"({"id":-1})", R"({"id":1.5})", R"(["job_1"])",
                             "not json", ""})
        EXPECT_THROW(parse_job_id(body), MalformedAnswer) << body;
}

TEST(EngineAnswers, ImagesAreSortedByIndexAndDecoded) {
    auto b64 = [](const std::string& s) { return util::base64_encode(s); };
    // The expectations treat a missing or null index as 0 and keep array order among equal
    // indexes. So the two unindexed entries and index 0 come first in array order, then 1 and 2.
    // The null-index entry's base64 also holds line breaks, which must be skipped when decoding.
    Json record = {{"status", "completed"},
                   {"result",
                    {{"images",
                      {{{"index", 2}, {"b64_json", b64("two")}},
                       {{"b64_json", b64("first without index")}},
                       {{"index", 1}, {"b64_json", b64("one")}},
                       {{"index", 0}, {"b64_json", b64("zero")}},
                       {{"index", nullptr}, {"b64_json", "c2Vjb25k\nIHdpdGhvdXQ=\r\n"}}}}}}};
    EXPECT_EQ(job_images(record),
              (std::vector<std::string>{"first without index", "zero", "second without", "one", "two"}));

    // A null result, an empty image list, a result with no images, or no result at all is an
    // engine failure with generation_failed, not a malformed answer.
    for (const Json& empty : {Json{{"result", nullptr}}, Json{{"result", {{"images", Json::array()}}}},
                              Json{{"result", Json::object()}}, Json::object()}) {
        try {
            job_images(empty);
            ADD_FAILURE() << empty.dump();
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(), "The engine returned no images");
            EXPECT_EQ(e.code(), "generation_failed");
        }
    }
    // Structural faults raise MalformedAnswer: an image without b64_json, a result that is a
    // string, or an index given as a string.
    EXPECT_THROW(job_images({{"result", {{"images", {{{"index", 0}}}}}}}), MalformedAnswer);
    EXPECT_THROW(job_images({{"result", "done"}}), MalformedAnswer);
    EXPECT_THROW(job_images({{"result", {{"images", {{{"index", "0"}, {"b64_json", ""}}}}}}}),
                 MalformedAnswer);
    // Wrong padding is not taken for an engine failure.
    EXPECT_THROW(job_images({{"result", {{"images", {{{"b64_json", "abc"}}}}}}}), InvalidArgument);
}

// A non-empty message is passed through. An empty, null or missing error falls back to "Generation
// failed". An error that is a plain string is malformed.
TEST(EngineAnswers, FailedJobMessage) {
    EXPECT_EQ(job_error_message({{"error", {{"message", "out of luck"}}}}), "out of luck");
    EXPECT_EQ(job_error_message({{"error", {{"message", ""}}}}), "Generation failed");
    EXPECT_EQ(job_error_message({{"error", nullptr}}), "Generation failed");
    EXPECT_EQ(job_error_message(Json::object()), "Generation failed");
    EXPECT_THROW(job_error_message({{"error", "boom"}}), MalformedAnswer);
}

// ---------------------------------------------------------------------------------------------
// Start

TEST(EngineStart, ReadyAfterRefusedConnectionsOrSeveral503Answers) {
    // Two ways of being slow to start: the program answers 503 to the first three probes, or it
    // accepts no connections for 0.3 s. Start must treat both as "not yet" and keep probing at the
    // probe interval.
    for (const Json& scenario : {Json{{"ready_after_probes", 3}}, Json{{"listen_after_s", 0.3}}}) {
        SCOPED_TRACE(scenario.dump());
        Harness h;
        h.add_model(klein());
        LogCapture logs;
        auto engine = h.engine("cpu", scenario);
        Json ready;
        h.run([&]() -> async::Task<void> {
            co_await engine->start(klein());
            ready = engine->describe();
            EXPECT_TRUE(engine->alive());
            co_await engine->stop();
        }());
        EXPECT_EQ(ready["state"], "ready");
        ASSERT_TRUE(engine->load_seconds().has_value());
        EXPECT_GT(*engine->load_seconds(), 0.0);

        auto requests = h.requests();
        size_t probes = std::count(requests.begin(), requests.end(), "GET /sdcpp/v1/capabilities");
        if (scenario.contains("ready_after_probes")) {
            // Three 503 answers plus the one 200 make four probes. With the delayed listener, only
            // the probes that connect are recorded, so only a lower bound is checked.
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
        auto info = logs.messages(spdlog::level::info, "image_server.engine.sdcpp");
        ASSERT_GE(info.size(), 4u);
        // The info log order is start (with the full command line), warm-up, ready (load time with
        // one decimal, and the model id), then stop. Any new info line inside start changes these
        // indexes.
        EXPECT_EQ(info[0], "Starting engine (cpu): " + util::join(spawns[0], " "));
        EXPECT_TRUE(starts_with(info[1], "Warm-up finished in ")) << info[1];
        EXPECT_EQ(info[2], "Engine ready in " + util::format_fixed(*engine->load_seconds(), 1) +
                               "s (model flux2-klein-4b-q4)");
        EXPECT_EQ(info[3], "Stopping engine");
        EXPECT_EQ(ready["pid"], h.spawn_pids().at(0));
        // The working folder is the build's folder.
        EXPECT_EQ(h.records().at(0)["cwd"], engine->binary().parent_path().string());
    }
}

TEST(EngineStart, ExitWhileLoadingIsClassifiedFromTheOutput) {
    const std::string advice =
        ": the GPU ran out of memory. Try a smaller image size, a smaller model (such as FLUX.2 "
        "[klein] Q4), or close other GPU-heavy apps.";
    struct Case {
        Json scenario;
        std::string code;
        std::string message;
    };
    // A process that exits before it is ready is classed from its output the same way as a crash.
    // Out of memory gets the advice, the newest error line is appended, and with no error line
    // only the base message remains. Either way the code is engine_start_failed or out_of_memory.
    std::vector<Case> cases = {
        {Json::parse(R"({"oom":"load"})"), "out_of_memory",
         "The engine exited while loading the model" + advice},
        {Json::parse(R"({"exit_during_load":{"after_s":0.1,
                        "lines":["loading weights","[ERROR] failed to load model"]}})"),
         "engine_start_failed", "The engine exited while loading the model: [ERROR] failed to load model"},
        {Json::parse(R"({"exit_during_load":{"lines":["bye"]}})"), "engine_start_failed",
         "The engine exited while loading the model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario.dump());
        Harness h;
        h.add_model(klein());
        auto engine = h.engine("cuda", c.scenario);
        Outcome out = h.run(outcome_of(engine->start(klein())));
        EXPECT_TRUE(out.engine_error);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(engine->state(), EngineState::error);
        // A failed start keeps the profile it was trying, so describe() still names the model
        // while state is error and the process is reaped.
        EXPECT_EQ(engine->last_error(), c.message);
        EXPECT_EQ(engine->describe()["model"], "flux2-klein-4b-q4");
        EXPECT_FALSE(engine->alive());
        EXPECT_TRUE(children().empty());
        EXPECT_EQ(h.spawns().size(), 1u);  // no fall-back for a load failure
    }
}

TEST(EngineStart, NeverReadyAndAHungWarmUpEndInTheStartUpTimeOut) {
    struct Case {
        Json scenario;
        double timeout;
        std::string message;
    };
    // The limit appears in the message as written, so 0.5 stays "0.5s" and 1.0 becomes "1s". A
    // warm-up whose step takes ten minutes counts as never becoming ready.
    for (const auto& c : std::vector<Case>{
             {{{"never_ready", true}}, 0.5, "The engine did not become ready within 0.5s"},
             // The warm-up runs under the engine lock: it gets the same bound.
             {{{"job_steps", 1}, {"step_delay_ms", 600000}}, 1.0,
              "The engine did not become ready within 1s"}}) {
        SCOPED_TRACE(c.scenario.dump());
        Harness h;
        h.add_model(klein());
        Config config;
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
    Harness h;
    h.add_model(klein());
    LogCapture logs;
    // The test program fails the warm-up on every device but the processor. With 6 GB, the first
    // GPU attempt also carries the 5.4 cap.
    auto engine = h.engine("vulkan", {{"warmup_fails_unless_cpu", true}}, Config{.gpu_memory_gb = 6.0});
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        EXPECT_EQ(engine->state(), EngineState::ready);
        co_await engine->stop();
        // Once the GPU has failed its warm-up, the engine remembers it, so a later start spawns on
        // the processor without trying the GPU again.
        co_await engine->start(klein());  // straight to the processor
        EXPECT_EQ(engine->state(), EngineState::ready);
        co_await engine->stop();
    }());
    const std::string prefix =
        "The model loaded but could not generate on this device: generate_image returned no results";
    ASSERT_TRUE(engine->cpu_fallback_reason().has_value());
    EXPECT_TRUE(starts_with(*engine->cpu_fallback_reason(), prefix)) << *engine->cpu_fallback_reason();
    EXPECT_TRUE(engine->on_cpu());
    EXPECT_EQ(engine->describe()["device"], "CPU");
    EXPECT_EQ(engine->describe()["cpu_fallback_reason"], *engine->cpu_fallback_reason());

    auto models = model_arguments(h.models().string());
    auto head = [&](int port) {
        return concat({engine->binary().string(), "--listen-ip", "127.0.0.1", "--listen-port",
                       std::to_string(port)},
                      models.at(klein().id));
    };
    auto spawns = h.spawns();
    // Three serving processes: the GPU attempt, its processor retry within the first start, and
    // the second start. Ports may differ per spawn, so the port is read back from argv[4]. The
    // --max-vram cap stays on the processor spawns as well.
    ASSERT_EQ(spawns.size(), 3u);
    auto port_of = [](const std::vector<std::string>& argv) { return std::stoi(argv.at(4)); };
    EXPECT_EQ(spawns[0], concat(head(port_of(spawns[0])), {"--vae-conv-direct", "--max-vram", "5.4"}));
    for (int i : {1, 2})
        EXPECT_EQ(spawns[i], concat(head(port_of(spawns[i])),
                                    {"--backend", "CPU", "--vae-conv-direct", "--max-vram", "5.4"}));
    auto warnings = logs.messages(spdlog::level::warn, "image_server.engine.sdcpp");
    // The fall-back is announced once, as a warning that quotes the stored reason.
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
    const std::string advice =
        ": the GPU ran out of memory. Try a smaller image size, a smaller model (such as FLUX.2 "
        "[klein] Q4), or close other GPU-heavy apps.";
    // No fall-back when the build already runs on the processor, when the GPU ran out of memory,
    // or when the process crashed. When the processor retry also fails, both spawns count, the
    // code stays warmup_failed, and the fall-back reason is still kept with device "CPU".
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
        Harness h;
        h.add_model(klein());
        auto engine = h.engine(c.backend, c.scenario);
        Outcome out = h.run(outcome_of(engine->start(klein())));
        EXPECT_EQ(out.code, c.code);
        EXPECT_TRUE(starts_with(out.message, c.message_prefix)) << out.message;
        if (c.code == "out_of_memory") {
            EXPECT_EQ(out.message, c.message_prefix + advice);
        }
        if (c.code == "engine_crashed") {
            EXPECT_EQ(out.message, c.message_prefix);
        }
        EXPECT_EQ(engine->state(), EngineState::error);
        EXPECT_EQ(engine->last_error(), out.message);
        EXPECT_EQ(engine->cpu_fallback_reason().has_value(), c.reason);
        if (c.reason) {
            EXPECT_TRUE(starts_with(*engine->cpu_fallback_reason(), c.message_prefix));
            EXPECT_EQ(engine->describe()["device"], "CPU");
        }
        EXPECT_EQ(h.spawns().size(), c.spawns);
        EXPECT_FALSE(engine->alive());
        // Every process spawned on the way must be gone, including a GPU attempt that was replaced
        // by a processor retry.
        for (int pid : h.spawn_pids()) EXPECT_TRUE(process_gone(pid));
    }
}

TEST(EngineStart, TwoStartsSpawnOnceAndAReadyEngineIsReused) {
    Harness h;
    h.add_model(klein());
    auto engine = h.engine("cpu");
    LogCapture logs;
    h.run([&]() -> async::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Two starts of the same profile race on one loop. The engine must serialise them so the
        // second finds the first's ready process, giving one spawn and no error for either.
        auto a = async::spawn(ex, "start-a", engine->start(klein()));
        auto b = async::spawn(ex, "start-b", engine->start(klein()));
        co_await a.wait();
        co_await b.wait();
        EXPECT_FALSE(a.error());
        EXPECT_FALSE(b.error());
        logs.clear();
        // A start for the profile already loaded returns without logging anything.
        co_await engine->start(klein());
        EXPECT_TRUE(logs.messages().empty());
        co_await engine->stop();
    }());
    EXPECT_EQ(h.spawns().size(), 1u);
}

TEST(EngineStart, MissingModelFilesStopTheRunningEngineAndNameTheFiles) {
    Harness h;
    h.add_model(klein());
    auto engine = h.engine("cpu");
    Outcome out = h.run([&]() -> async::Task<Outcome> {
        co_await engine->start(klein());
        // The Q8 profile shares only the VAE with the Q4 one.
        Outcome o = co_await outcome_of(engine->start(get_profile("flux2-klein-4b-q8")));
        co_return o;
    }());
    EXPECT_EQ(out.code, "model_not_installed");
    EXPECT_EQ(out.message,
              "Model 'flux2-klein-4b-q8' is missing files: flux-2-klein-4b-Q8_0.gguf, Qwen3-4B-Q8_0.gguf");
    EXPECT_EQ(engine->state(), EngineState::stopped);
    EXPECT_FALSE(engine->profile().has_value());
    EXPECT_FALSE(engine->last_error().has_value());
    EXPECT_FALSE(engine->alive());
    EXPECT_TRUE(process_gone(h.spawn_pids().at(0)));
}

TEST(EngineStart, AProgramThatCannotBeStartedLeavesTheEngineInError) {
    Harness h;
    h.add_model(klein());
    // The binary path is one that nothing installed in this harness, since Harness::engine is
    // never called. The failure is thrown while spawning, so it is not an EngineError, yet it
    // still moves the engine to error.
    SdCppEngine engine(h.loop.executor(), h.bin() / "cpu" / "sd-server", "cpu", h.store(),
                       test_support::engine_logs_dir(), {}, {}, {}, fast_options());
    Outcome out = h.run(outcome_of(engine.start(klein())));
    EXPECT_TRUE(out.failed);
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
    const std::string ours = "socket:[" + std::to_string(st.st_ino) + "]";

    Harness h;
    h.add_model(klein());
    auto engine = h.engine("cpu");
    std::vector<std::string> targets;
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        int pid = engine->describe()["pid"].get<int>();
        // Reads every descriptor link of the running engine process. Standard input, output and
        // error account for the lower bound of three checked below.
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code ec;
            targets.push_back(fs::read_symlink(entry.path(), ec).string());
        }
        co_await engine->stop();
    }());
    ::close(sock);
    EXPECT_GE(targets.size(), 3u);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), ours), 0) << util::join(targets, " ");
}

TEST(EngineStart, EngineDiesWithAServerKilledBySigkill) {
    TempDir dir;
    platform::SpawnOptions options;
    // A helper program that starts its own engine in `dir`/data and writes the engine's pid as one
    // line to its output.
    options.argv = {test_support::test_program("engine-host").string(), (dir / "data").string()};
    options.output = platform::Output::separate;
    platform::ChildProcess host(options);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads byte by byte with 100 ms polls until a whole line arrives, the 60 s deadline passes,
    // or the stream ends.
    while ((line.empty() || line.back() != '\n') && std::chrono::steady_clock::now() < deadline) {
        pollfd p{host.output_fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(host.output_fd(), &c, 1) != 1) break;
        line += c;
    }
    ASSERT_FALSE(line.empty()) << "the host did not report its engine";
    int engine_pid = std::stoi(line);
    // A pidfd refers to this exact process, not to a pid number that could be reused. It becomes
    // readable when the process exits, even though the engine is not this test's child.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, engine_pid, 0));
    ASSERT_GE(pidfd, 0) << "the engine is not running";

    host.kill();
    host.wait();
    pollfd p{pidfd, POLLIN, 0};
    // After the host is killed, the engine gets 2 s to end. If it is still running it is killed
    // here, so the test leaves no process behind even when it fails.
    bool gone = ::poll(&p, 1, 2000) == 1;
    if (!gone) ::kill(engine_pid, SIGKILL);
    ::close(pidfd);
    EXPECT_TRUE(gone) << "the engine outlived its server by more than 2 s";
}

// ---------------------------------------------------------------------------------------------
// Jobs

TEST(EngineJobs, BodyWithSamplerLoraAndReferenceImagesByteForByte) {
    Harness h;
    h.add_model(qwen());
    auto engine = h.engine("cpu");
    GenerationRequest request;
    request.prompt = "a cat \xE2\x98\x95 \"quoted\"";
    request.negative_prompt = "blurry";
    request.width = 512;
    request.height = 384;
    request.steps = 3;
    request.cfg_scale = 2.5;
    // The largest 32-bit value must reach the body as written. n maps to batch_count, sampler to
    // sample_method, and the format and compression to their output fields.
    request.seed = 4294967295;
    request.n = 2;
    request.sampler = "euler_a";
    // Reference images are raw bytes, including a NUL, so the string is built with an explicit
    // length of 10. They reach the body as base64 in the ref_images array.
    request.reference_images = {std::string("\x89PNG\r\n\x1a\n\0\1", 10), "second"};
    request.output_format = OutputFormat::webp;
    request.output_compression = 80;
    std::vector<std::string> images = h.generate_once(*engine, qwen(), request);
    EXPECT_EQ(images.size(), 2u);
    // The qwen profile's LoRA entry is added to every job body, the warm-up included, just before
    // the reference images.
    const std::string lora =
        R"("lora":[{"path":"Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors","multiplier":1.0}])";
    EXPECT_EQ(h.bodies_of("/sdcpp/v1/img_gen"),
              (std::vector<std::string>{
                  R"({"prompt":"warm-up","negative_prompt":"","width":256,"height":256,"seed":0,)"
                  R"("batch_count":1,"embed_image_metadata":false,"sample_params":{"sample_steps":1,)"
                  R"("guidance":{"txt_cfg":1.0}},"output_format":"png","output_compression":100,)" +
                      lora + "}",
                  "{\"prompt\":\"a cat \xE2\x98\x95 \\\"quoted\\\"\",\"negative_prompt\":\"blurry\","
                  R"("width":512,"height":384,"seed":4294967295,"batch_count":2,)"
                  R"("embed_image_metadata":false,"sample_params":{"sample_steps":3,)"
                  R"("guidance":{"txt_cfg":2.5},"sample_method":"euler_a"},"output_format":"webp",)"
                  R"("output_compression":80,)" +
                      lora + R"(,"ref_images":["iVBORw0KGgoAAQ==","c2Vjb25k"]})"}));
}

TEST(EngineJobs, ImagesAnsweredOutOfOrderComeBackInIndexOrder) {
    Harness h;
    h.add_model(klein());
    // The test program lists its three images in a scrambled order. The i-th expected image is
    // test_support::make_png(64, 32, 7 + i), so any wrong order shows as a mismatch at that index.
    auto engine = h.engine("cpu", {{"images_out_of_order", true}});
    GenerationRequest request = small_request();
    request.n = 3;
    std::vector<std::string> images = h.generate_once(*engine, klein(), request);
    ASSERT_EQ(images.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(images[i], test_support::make_png(64, 32, 7 + i)) << i;
}

TEST(EngineJobs, ProgressIsReportedOncePerChange) {
    Harness h;
    h.add_model(klein());
    // Steps far longer than the poll, so every pair is seen by several polls.
    auto engine = h.engine("cpu", {{"step_delay_ms", 250}});
    std::vector<Progress> reported;
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        async::Event cancel;
        ProgressCallback record = [&](int step, int total) { reported.push_back({step, total}); };
        GenerationRequest request = small_request();
        request.steps = 6;
        auto images = co_await engine->generate(request, cancel, std::move(record));
        EXPECT_EQ(images.size(), 1u);
        co_await engine->stop();
    }());
    std::string seen;
    for (const auto& p : reported) seen += " " + std::to_string(p.step) + "/" + std::to_string(p.total);
    // Each pair stays for several polls but is reported once. (A redrawn bar is a whole line
    // only once the next redraw begins, so the last two bars arrive together at the job's end
    // and the poll may see only the second.)
    ASSERT_GE(reported.size(), 3u) << seen;
    // The first report must be step 1 of 6, and each later one a higher step of the same total. A
    // repeated pair would fail the strictly-greater check.
    EXPECT_EQ(reported.front(), (Progress{1, 6})) << seen;
    for (size_t i = 1; i < reported.size(); ++i) {
        EXPECT_GT(reported[i].step, reported[i - 1].step) << seen;
        EXPECT_EQ(reported[i].total, 6) << seen;
    }
}

TEST(EngineJobs, CancelTakenByTheEngineKeepsItRunning) {
    Harness h;
    h.add_model(klein());
    auto engine = h.engine("cpu", {{"cancel_policy", "accept"}, {"step_delay_ms", 100}});
    Outcome out = h.run([&]() -> async::Task<Outcome> {
        co_await engine->start(klein());
        async::Event cancel;
        // Cancels as soon as the first progress report arrives, so the cancel hits a job of 100
        // steps while it runs.
        ProgressCallback cancel_at_once = [&](int, int) { cancel.set(); };
        GenerationRequest request = small_request();
        request.steps = 100;
        Outcome o = co_await outcome_of(ignore_images(engine->generate(request, cancel, std::move(cancel_at_once))));
        EXPECT_EQ(engine->state(), EngineState::ready);
        EXPECT_TRUE(engine->alive());
        co_await engine->stop();
        co_return o;
    }());
    EXPECT_EQ(out.code, "cancelled");
    EXPECT_EQ(out.message, "Generation was cancelled");
    auto requests = h.requests();
    // With the accept policy one cancel request is enough. The job ends as cancelled and the same
    // process stays ready for the next job.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.find("/cancel") != std::string::npos; }),
              1);
}

TEST(EngineJobs, CancelRefusedStopsTheEngine) {
    // Two scenarios, the default and an explicit 404 refusal, both expected to end with the engine
    // stopped. The engine is restarted to end the job, and the caller still gets cancelled.
    for (const Json& scenario : {Json{{"step_delay_ms", 100}},
                                 Json{{"cancel_policy", "refuse"}, {"refuse_status", 404}, {"step_delay_ms", 100}}}) {
        SCOPED_TRACE(scenario.dump());
        Harness h;
        h.add_model(klein());
        LogCapture logs;
        auto engine = h.engine("cpu", scenario);
        Outcome out = h.run([&]() -> async::Task<Outcome> {
            co_await engine->start(klein());
            async::Event cancel;
            ProgressCallback cancel_at_once = [&](int, int) { cancel.set(); };
            GenerationRequest request = small_request();
            request.steps = 100;
            Outcome o = co_await outcome_of(
                ignore_images(engine->generate(request, cancel, std::move(cancel_at_once))));
            co_return o;
        }());
        EXPECT_EQ(out.code, "cancelled");
        EXPECT_EQ(engine->state(), EngineState::stopped);
        EXPECT_FALSE(engine->profile().has_value());
        EXPECT_FALSE(engine->alive());
        EXPECT_TRUE(process_gone(h.spawn_pids().at(0)));
        EXPECT_TRUE(logs.contains("Engine can't interrupt a running generation; restarting it to cancel"));
        EXPECT_TRUE(logs.contains("Stopping engine"));
    }
}

TEST(EngineJobs, CancelSetBeforeTheJobIsSentAtOnce) {
    Harness h;
    h.add_model(klein());
    auto engine = h.engine("cpu", {{"step_delay_ms", 100}});
    Outcome out = h.run([&]() -> async::Task<Outcome> {
        co_await engine->start(klein());
        async::Event cancel;
        // The event is already set before generate is called, so the engine cancels right after
        // submitting. There is no status poll in between.
        cancel.set();
        GenerationRequest request = small_request();
        Outcome o = co_await outcome_of(ignore_images(engine->generate(request, cancel)));
        co_await engine->stop();
        co_return o;
    }());
    EXPECT_EQ(out.code, "cancelled");
    auto requests = h.requests();
    ASSERT_GE(requests.size(), 2u);
    // The submission is followed by the cancel, with no status request in between.
    auto submit = std::find(requests.rbegin(), requests.rend(), "POST /sdcpp/v1/img_gen");
    ASSERT_NE(submit, requests.rbegin());
    // Reverse iterators: submit - 1 is the request that came right after the submission. Equality
    // with the last request means the cancel both followed the submission and ended the exchange.
    EXPECT_EQ(requests.back(), *(submit - 1));
    EXPECT_TRUE(starts_with(requests.back(), "POST /sdcpp/v1/jobs/")) << requests.back();
    EXPECT_NE(requests.back().find("/cancel"), std::string::npos);
}

TEST(EngineJobs, FailuresOfAJobAndTheStateTheyLeave) {
    const std::string advice =
        ": the GPU ran out of memory. Try a smaller image size, a smaller model (such as FLUX.2 "
        "[klein] Q4), or close other GPU-heavy apps.";
    struct Case {
        std::string name;
        Json scenario;  // acts on the jobs after the warm-up
        std::string code;
        std::string message;  // exact, or the prefix when `prefix_only`
        bool prefix_only;
        EngineState state;
    };
    // A 400 gives invalid_request, while 500 and an unexpected 200 give engine_error. In each case
    // the answer body is cut to its first 500 bytes. Lost, rejected and failed jobs leave the
    // process ready; crashes, including one under the submission itself, leave the engine in
    // error.
    std::vector<Case> cases = {
        {"rejected (400)", {{"reject_jobs", {{"status", 400}, {"body", std::string(2000, 'b')}}}},
         "invalid_request", "Engine rejected the request (400): " + std::string(500, 'b'), false,
         EngineState::ready},
        {"rejected (500)", {{"reject_jobs", {{"status", 500}, {"body", "{\"error\":\"busy\"}"}}}},
         "engine_error", "Engine rejected the request (500): {\"error\":\"busy\"}", false, EngineState::ready},
        {"accepted with 200", {{"reject_jobs", {{"status", 200}, {"body", "{}"}}}}, "engine_error",
         "Engine rejected the request (200): {}", false, EngineState::ready},
        {"lost", {{"lose_jobs", true}}, "engine_error", "Lost track of engine job job_", true,
         EngineState::ready},
        {"failed", {{"job_fails", {{"message", "sampling diverged"}, {"lines", Json::array({"[ERROR] NaN in latent"})}}}},
         "generation_failed", "sampling diverged", true, EngineState::ready},
        {"crashed",
         {{"crash_during_job", {{"after_steps", 1}, {"lines", Json::array({"[ERROR] GGML_ASSERT(ctx) failed"})}}}},
         "engine_crashed", "The engine stopped unexpectedly: [ERROR] GGML_ASSERT(ctx) failed", false,
         EngineState::error},
        {"crashed out of memory", {{"oom", "crash"}}, "out_of_memory",
         "The engine stopped unexpectedly" + advice, false, EngineState::error},
        // Not the transport failure of the submission: the engine is gone.
        {"crashed under the submission",
         Json::parse(R"({"crash_on_submit":{"lines":["[ERROR] ggml: device lost"]}})"),
         "engine_crashed", "The engine stopped unexpectedly: [ERROR] ggml: device lost", false,
         EngineState::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.add_model(klein());
        Json scenario = c.scenario;
        // One spare job lets the warm-up succeed, so the scenario's failure hits only the test's
        // own job.
        scenario["spare_jobs"] = 1;
        auto engine = h.engine("cpu", scenario);
        Outcome out = h.run([&]() -> async::Task<Outcome> {
            co_await engine->start(klein());
            async::Event cancel;
            GenerationRequest request = small_request();
            Outcome o = co_await outcome_of(ignore_images(engine->generate(request, cancel)));
            EXPECT_EQ(engine->state(), c.state);
            if (c.state == EngineState::error) {
                EXPECT_EQ(engine->last_error(), o.message);
            }
            co_await engine->stop();
            co_return o;
        }());
        EXPECT_TRUE(out.engine_error);
        EXPECT_EQ(out.code, c.code);
        if (c.prefix_only)
            EXPECT_TRUE(starts_with(out.message, c.message)) << out.message;
        else
            EXPECT_EQ(out.message, c.message);
        if (c.name == "lost") {
            auto requests = h.requests();
            // The last request is the status poll that got the 404. The job id is cut from its
            // path to build the exact expected message.
            std::string id = requests.back().substr(std::string("GET /sdcpp/v1/jobs/").size());
            EXPECT_EQ(out.message, "Lost track of engine job " + id + " (404)");
        }
    }
}

TEST(EngineJobs, GenerateRefusesAnEngineThatIsNotReady) {
    Harness h;
    h.add_model(klein());
    auto engine = h.engine("cpu");
    Outcome out = h.run([&]() -> async::Task<Outcome> {
        async::Event cancel;
        GenerationRequest request = small_request();
        Outcome o = co_await outcome_of(ignore_images(engine->generate(request, cancel)));
        co_return o;
    }());
    EXPECT_EQ(out.code, "engine_not_ready");
    EXPECT_EQ(out.message, "The engine is not running");
    // Refused before anything is spawned: no record exists, not even a device listing.
    EXPECT_TRUE(h.records().empty());
}

TEST(EngineJobs, AFailedJobLeavesTheEngineReadyForTheNext) {
    Harness h;
    h.add_model(klein());
    // Only the second job (the first after the warm-up) fails.
    auto engine = h.engine("cpu", {{"spare_jobs", 1}, {"lose_jobs", true}});
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        async::Event cancel;
        GenerationRequest request = small_request();
        Outcome o = co_await outcome_of(ignore_images(engine->generate(request, cancel)));
        EXPECT_EQ(o.code, "engine_error");
        EXPECT_EQ(engine->state(), EngineState::ready);
        EXPECT_TRUE(engine->alive());
        co_await engine->stop();
    }());
}

// ---------------------------------------------------------------------------------------------
// Stop and description

TEST(EngineStop, NeverStartedOrAlreadyExitedMeansNoLogAndNoWait) {
    Harness h;
    h.add_model(klein());
    LogCapture logs;
    auto engine = h.engine("cpu");
    h.run([&]() -> async::Task<void> {
        // Stopping an engine that never started is allowed, also twice, and does nothing, not even
        // a log line.
        co_await engine->stop();
        co_await engine->stop();
        EXPECT_FALSE(logs.contains("Stopping engine"));
        co_await engine->start(klein());
        int pid = engine->describe()["pid"].get<int>();
        ::kill(pid, SIGKILL);
        while (engine->alive()) co_await async::sleep_for(Seconds(0.01));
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

TEST(EngineStop, AProcessThatIgnoresTheTerminateRequestIsKilled) {
    Harness h;
    h.add_model(klein());
    LogCapture logs;
    Config config;
    // The program ignores SIGTERM. After the 0.3 s terminate wait, stop must escalate to a kill so
    // the process is gone when stop returns.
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

TEST(EngineStop, StopClearsTheErrorOfAFailedStart) {
    Harness h;
    h.add_model(klein());
    Config config;
    config.options.timings.engine_startup_timeout = Seconds(0.3);
    auto engine = h.engine("cpu", {{"never_ready", true}}, config);
    Outcome first = h.run([&]() -> async::Task<Outcome> {
        Outcome o = co_await outcome_of(engine->start(klein()));
        EXPECT_EQ(engine->state(), EngineState::error);
        async::Event cancel;
        GenerationRequest request = small_request();
        // An engine in error refuses jobs with engine_not_ready. A stop then clears the state and
        // the last error, so a new start begins afresh.
        Outcome refused = co_await outcome_of(ignore_images(engine->generate(request, cancel)));
        EXPECT_EQ(refused.code, "engine_not_ready");
        co_await engine->stop();
        EXPECT_EQ(engine->state(), EngineState::stopped);
        EXPECT_FALSE(engine->last_error().has_value());
        co_return o;
    }());
    EXPECT_EQ(first.code, "engine_start_timeout");
}

TEST(EngineStop, ACancelledStartLeavesItsProcessForTheNextStop) {
    Harness h;
    h.add_model(klein());
    auto engine = h.engine("cpu", {{"never_ready", true}});
    h.run([&]() -> async::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Start is cancelled only once its process exists, so a process is left behind for the
        // coming stop to end.
        auto start = async::spawn(ex, "start", engine->start(klein()));
        while (!engine->alive()) co_await async::sleep_for(Seconds(0.01));
        start.cancel();
        co_await start.wait();
        EXPECT_TRUE(start.cancelled());
        // Not a failure: no error, and the lock is free for the stop.
        EXPECT_EQ(engine->state(), EngineState::starting);
        EXPECT_FALSE(engine->last_error().has_value());
        EXPECT_TRUE(engine->alive());
        async::Event cancel;
        GenerationRequest request = small_request();
        Outcome refused = co_await outcome_of(ignore_images(engine->generate(request, cancel)));
        EXPECT_EQ(refused.code, "engine_not_ready");
        co_await engine->stop();
    }());
    EXPECT_EQ(engine->state(), EngineState::stopped);
    EXPECT_TRUE(children().empty());
}

TEST(EngineDescription, KeysInOrderBeforeAndAfterAStart) {
    Harness h;
    h.add_model(klein());
    auto engine = h.engine("cuda", Json::object(), Config{.gpu_memory_gb = 6.0});
    // Before any start the description holds every key with a null or false value, in a fixed
    // order, even with a GPU size configured.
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
    // Keys are read in the JSON object's own order, which must match the order shown above.
    for (auto it = ready.begin(); it != ready.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "model", "last_error", "backend", "device",
                                              "load_seconds", "low_vram_mode", "max_vram_gb",
                                              "cpu_fallback_reason", "pid"}));
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["model"], "flux2-klein-4b-q4");
    EXPECT_EQ(ready["low_vram_mode"], true);
    // A 6 GB GPU on cuda yields low-memory mode with the 5.4 cap, the same as in the command-line
    // test.
    EXPECT_EQ(ready["max_vram_gb"], 5.4);
    EXPECT_EQ(ready["pid"], h.spawn_pids().at(0));
    EXPECT_TRUE(ready["load_seconds"].is_number_float());
    EXPECT_EQ(stopped["state"], "stopped");
    EXPECT_EQ(stopped["model"], nullptr);
    EXPECT_EQ(stopped["pid"], nullptr);
    // Stopping clears the model and pid but keeps the last load time.
    EXPECT_EQ(stopped["load_seconds"], ready["load_seconds"]);
}
