/*
 * Drives SdCppEngine against the test engine program for the engine tests. EngineHarness installs
 * that program under a backend name with a scenario that always names records.jsonl, and builds
 * engines on the harness's one loop. Every record reader rereads that file and filters it by
 * "event", setting apart starts whose argv holds --list-devices. outcome_of and the generation
 * helpers turn how a coroutine ended into an Outcome. take_loopback_port, process_gone and
 * children give tests occupied ports and a view of engine processes through /proc.
 */
#include "engine_harness.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

#include <chrono>

#include "image_server/async/event.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"
#include "test_engine.hpp"

namespace test_support {

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::engine;

const ModelProfile& klein() { return get_profile("flux2-klein-4b-q4"); }
const ModelProfile& qwen() { return get_profile("qwen-image-edit-2511-q4"); }

EngineOptions fast_engine_options() {
    // Probing and polling every 20 ms keeps tests quick, while the longer waits allow for a loaded
    // machine.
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
    // The reader of a program that has exited ends as soon as it has passed on the last lines;
    // only a loaded machine makes it late.
    options.output_drain_wait = Seconds(30);
    return options;
}

// The text begins with ": ", as the tail of a longer message.
const std::string OOM_ADVICE_TEXT =
    ": the GPU ran out of memory. Try a smaller image size, a smaller model (such as FLUX.2 "
    "[klein] Q4), or close other GPU-heavy apps.";

void EngineHarness::add_model(const ModelProfile& profile) const {
    install_model_files(store(), profile);
}

std::unique_ptr<SdCppEngine> EngineHarness::engine(const std::string& backend, Json scenario,
                                                   EngineConfig config) {
    // The scenario is taken by value and its "record_file" always overwritten, so every engine of
    // one harness records into the same file.
    scenario["record_file"] = record_file().string();
    fs::path binary = install_test_engine(bin(), backend, scenario);
    return std::make_unique<SdCppEngine>(loop.executor(), binary, backend, store(), engine_logs_dir(),
                                         config.extra_args, config.device, config.gpu_memory_gb,
                                         config.options);
}

std::vector<std::string> EngineHarness::generate_once(SdCppEngine& engine, const ModelProfile& profile,
                                                      const GenerationRequest& request) {
    // Start, generate and stop run in sequence on the harness loop; if generate throws, stop is
    // skipped and the failure comes out of run. The cancel event is never set.
    return run([&]() -> async::Task<std::vector<std::string>> {
        co_await engine.start(profile);
        async::Event cancel;
        auto out = co_await engine.generate(request, cancel);
        co_await engine.stop();
        co_return out;
    }());
}

std::vector<Json> EngineHarness::records() const { return read_records(record_file()); }

namespace {
// A start whose argv holds --list-devices is a device listing, not an engine process that serves
// requests.
bool is_listing(const Json& record) {
    auto argv = record["argv"].get<std::vector<std::string>>();
    return std::find(argv.begin(), argv.end(), "--list-devices") != argv.end();
}
}  // namespace

std::vector<std::vector<std::string>> EngineHarness::spawns() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records())
        if (r["event"] == "start" && !is_listing(r)) out.push_back(r["argv"].get<std::vector<std::string>>());
    return out;
}

int EngineHarness::listings() const {
    auto all = records();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const Json& r) {
        return r["event"] == "start" && is_listing(r);
    }));
}

std::vector<int> EngineHarness::spawn_pids() const {
    std::vector<int> out;
    // Filters exactly as spawns does, so spawn_pids()[i] is the process started with spawns()[i].
    for (const auto& r : records())
        if (r["event"] == "start" && !is_listing(r)) out.push_back(r["pid"].get<int>());
    return out;
}

std::vector<std::string> EngineHarness::requests() const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r["event"] == "request")
            out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
}

std::vector<std::string> EngineHarness::bodies_of(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r["event"] == "request" && r["path"] == path) out.push_back(r["body"].get<std::string>());
    return out;
}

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

async::Task<void> ignore_images(async::Task<std::vector<std::string>> work) {
    // Drops the images so that a generation fits outcome_of, which takes a Task<void>.
    co_await std::move(work);
}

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

async::Task<Outcome> generation_outcome(SdCppEngine& engine) {
    async::Event cancel;
    GenerationRequest request = small_request();
    co_return co_await outcome_of(ignore_images(engine.generate(request, cancel)));
}

async::Task<Outcome> generation_cancelled_at_first_step(SdCppEngine& engine) {
    async::Event cancel;
    GenerationRequest request = small_request();
    // 100 steps keep the generation running when the first progress report sets the cancel event.
    // The callback refers to `cancel` in this coroutine's frame, which lasts until generate ends.
    request.steps = 100;
    ProgressCallback cancel_at_once = [&cancel](int, int) { cancel.set(); };
    co_return co_await outcome_of(ignore_images(engine.generate(request, cancel, std::move(cancel_at_once))));
}

TakenPort take_loopback_port() {
    // The socket stays open as long as TakenPort lives, and nothing accepts on it, so the port
    // stays occupied.
    TakenPort taken{platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    if (!taken.socket) throw std::system_error(errno, std::system_category(), "socket");
    // Zero-initialised, the port is 0, so bind lets the kernel pick a free port, which getsockname
    // then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(taken.socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(taken.socket.get(), 4) != 0 ||
        ::getsockname(taken.socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::system_error(errno, std::system_category(), "a loopback port");
    taken.port = ntohs(addr.sin_port);
    return taken;
}

std::map<std::string, std::vector<std::string>> model_arguments(const std::string& m) {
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

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    // `a` is taken by value, so the caller's vector is untouched: concat({"x"}, {"y"}) gives {"x",
    // "y"}.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool process_gone(int pid) {
    // ESRCH means no such process, so gone; any other failure, such as no permission, counts as
    // still there.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the last ')', since the command name in parentheses may itself hold
    // parentheses: in "42 (a (b)) Z 1" it sits two characters past that ')'. An unreadable file
    // gives empty text and so false.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<int> children() {
    std::vector<int> out;
    // A child is listed under the thread that started it, so every thread's children file is read.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

}  // namespace test_support
