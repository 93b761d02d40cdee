// test-sd-server: a program of our own that stands in for the stable-diffusion.cpp server
// ("sd-server") in tests. It takes the same command line, prints output shaped like the real
// program's (log lines, progress bars redrawn with a carriage return, error lines), answers the
// loopback job API with real PNG images, and misbehaves on request (scenario.hpp).
//
//   test-sd-server --list-devices
//       prints "<id>TAB<description>" lines and exits (scenario key "list_devices").
//   test-sd-server --listen-ip 127.0.0.1 --listen-port N --diffusion-model FILE [...]
//       checks that every model file named exists (a missing one prints an error line and
//       exits 1, as the real program does), "loads", listens on the address and serves until
//       SIGTERM or SIGINT.
//
// It takes every flag that the server's engine command line may carry (the model files, the
// catalog's engine arguments, the sampling defaults, the device, the tuning flags and the VRAM
// cap) and a few more of the real program's. Like the real program it refuses any other flag:
// an "[ERROR] ... unknown argument: --flag" line, pages of usage text, exit code 1. And like the
// real program it announces "listening on" before it binds its port, and exits with code 0 when
// the port is taken. "--test-scenario FILE" (anywhere, usually appended last) names a scenario
// file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <vips/vips8>

#include "console.hpp"
#include "fake_engine.hpp"
#include "image_server/util/text.hpp"
#include "scenario.hpp"
#include "test_http_server.hpp"

namespace {

using image_server::Json;
using namespace test_engine;

const std::set<std::string> VALUE_FLAGS = {
    "--listen-ip", "--listen-port", "--diffusion-model", "--model", "-m", "--llm", "--llm_vision",
    "--clip_l", "--clip_g", "--t5xxl", "--vae", "--taesd", "--lora-model-dir", "--cfg-scale",
    "--steps", "--sampling-method", "--backend", "--max-vram", "--flow-shift", "--model-args",
    "--threads", "-t", "--scheduler", "--type", "--test-scenario"};
const std::set<std::string> SWITCHES = {"--list-devices", "--diffusion-fa", "--vae-tiling",
                                        "--vae-conv-direct", "--sage-attn", "--vae-on-cpu",
                                        "--clip-on-cpu", "--offload-to-cpu", "-v", "--verbose"};
// Lines of usage text after an unknown argument: the real program prints over 200.
constexpr int USAGE_LINES = 220;
const std::vector<std::string> MODEL_FLAGS = {"--diffusion-model", "--model", "-m", "--llm",
                                              "--llm_vision", "--clip_l", "--clip_g", "--t5xxl",
                                              "--vae", "--taesd"};
const std::set<std::string> NUMBER_FLAGS = {"--cfg-scale", "--max-vram", "--flow-shift"};

struct CommandLine {
    std::vector<std::pair<std::string, std::string>> values;  // value flags in order
    bool list_devices = false;

    std::optional<std::string> last(const std::string& flag) const {
        std::optional<std::string> out;
        for (const auto& [f, v] : values)
            if (f == flag) out = v;
        return out;
    }
};

[[noreturn]] void usage_error(const std::string& message) {
    write_err("error: " + message + "\n");
    std::_Exit(1);
}

[[noreturn]] void unknown_argument(const std::string& arg) {
    error("unknown argument: " + arg);
    std::string usage = "usage: sd-server [options]\n\nOptions:\n";
    int lines = 3;
    for (const auto* flags : {&VALUE_FLAGS, &SWITCHES})
        for (const auto& flag : *flags) {
            usage += "  " + flag + (flags == &VALUE_FLAGS ? " <value>" : "") + "\n";
            ++lines;
        }
    for (int i = 1; lines < USAGE_LINES; ++i, ++lines)
        usage += "  --option-" + std::to_string(i) + "  an option of the real program\n";
    write_out(usage);
    std::_Exit(1);
}

CommandLine parse(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--list-devices") cl.list_devices = true;
        if (VALUE_FLAGS.count(arg)) {
            if (i + 1 >= argc) usage_error("the argument for " + arg + " is missing");
            std::string value = argv[++i];
            double number = 0;
            long long integer = 0;
            if (NUMBER_FLAGS.count(arg) && !image_server::util::parse_double(value, number))
                usage_error("invalid number for " + arg + ": " + value);
            if ((arg == "--steps" || arg == "--listen-port" || arg == "--threads") &&
                !image_server::util::parse_int(value, integer))
                usage_error("invalid integer for " + arg + ": " + value);
            if (arg == "--listen-port" && (integer < 1 || integer > 65535))
                usage_error("invalid port: " + value);
            cl.values.emplace_back(arg, value);
        } else if (!SWITCHES.count(arg)) {
            unknown_argument(arg);
        }
    }
    return cl;
}

sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Waits `seconds` (forever when negative) for SIGTERM or SIGINT and ends the program on one,
// unless the scenario ignores SIGTERM.
void wait_for_signals(const Scenario& scenario, double seconds) {
    sigset_t set = exit_signals();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        int sig;
        if (seconds < 0) {
            if (sigwait(&set, &sig) != 0) continue;
        } else {
            std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
            if (left.count() <= 0) return;
            timespec ts;
            ts.tv_sec = static_cast<time_t>(left.count());
            ts.tv_nsec = static_cast<long>((left.count() - static_cast<double>(ts.tv_sec)) * 1e9);
            sig = sigtimedwait(&set, nullptr, &ts);
            if (sig < 0) continue;  // time-out or interruption: look at the clock again
        }
        if (sig == SIGTERM && scenario.ignore_sigterm) {
            info("ignoring SIGTERM");
            continue;
        }
        info("received signal " + std::to_string(sig) + ", shutting down");
        std::_Exit(0);
    }
}

[[noreturn]] void list_devices(const Scenario& scenario) {
    for (const auto& line : scenario.list_devices.lines) write_out(line + "\n");
    for (const auto& line : scenario.list_devices.stderr_lines) write_err(line + "\n");
    if (scenario.list_devices.hang) {
        Scenario stubborn = scenario;
        stubborn.ignore_sigterm = true;  // a hung listing only ends by SIGKILL
        wait_for_signals(stubborn, -1);
    }
    std::_Exit(scenario.list_devices.exit_code);
}

}  // namespace

int main(int argc, char** argv) {
    auto started = std::chrono::steady_clock::now();
    // Signals are taken by sigwait on the main thread only; threads made later inherit the mask.
    sigset_t signals = exit_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (VIPS_INIT(argv[0]) != 0) usage_error("cannot start the image library");
    CommandLine cl = parse(argc, argv);
    std::filesystem::path cwd = std::filesystem::current_path();
    Scenario scenario;
    try {
        auto override_file = cl.last("--test-scenario");
        scenario = load_scenario(cwd, override_file ? std::optional<std::filesystem::path>(*override_file)
                                                    : std::nullopt);
    } catch (const std::exception& e) {
        usage_error(e.what());
    }
    Recorder recorder(scenario.record_file);
    Json args = Json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    recorder.append(Json{{"event", "start"}, {"argv", args}, {"cwd", cwd.string()}, {"pid", ::getpid()}});

    if (cl.list_devices) list_devices(scenario);

    // Loading: every model file named must exist.
    std::string model_name;
    bool have_model = false;
    for (const auto& [flag, value] : cl.values) {
        if (std::find(MODEL_FLAGS.begin(), MODEL_FLAGS.end(), flag) == MODEL_FLAGS.end()) continue;
        info("loading model from '" + value + "'");
        if (!std::filesystem::is_regular_file(value)) {
            error("init model loader from file failed: '" + value + "'");
            error("new_sd_ctx_t failed");
            std::_Exit(1);
        }
        if (flag == "--diffusion-model" || flag == "--model" || flag == "-m") {
            have_model = true;
            model_name = std::filesystem::path(value).filename().string();
        }
    }
    if (!have_model) {
        error("either --model or --diffusion-model must be given");
        std::_Exit(1);
    }
    auto backend = cl.last("--backend");
    bool on_cpu = backend && image_server::util::to_upper(*backend) == "CPU";
    info(std::string("using backend ") + (backend ? *backend : "(default)"));
    if (scenario.oom == "load") {
        info("loading tensors");
        print_lines({"[ERROR] test-sd-server - ggml_backend_alloc_buffer: allocating 6144.00 MiB on "
                     "device 0: cudaMalloc failed: out of memory",
                     "[ERROR] test-sd-server - load tensors from model loader failed"});
        std::_Exit(1);
    }
    if (scenario.exit_during_load) {
        wait_for_signals(scenario, scenario.exit_during_load->after_s);
        print_lines(scenario.exit_during_load->lines);
        std::_Exit(scenario.exit_during_load->code);
    }
    print_lines(scenario.load_lines);
    if (scenario.listen_after_s > 0) wait_for_signals(scenario, scenario.listen_after_s);

    std::string host = cl.last("--listen-ip").value_or("127.0.0.1");
    long long port = 1234;
    if (auto p = cl.last("--listen-port")) image_server::util::parse_int(*p, port);
    long long steps = 20;
    if (auto st = cl.last("--steps")) image_server::util::parse_int(*st, steps);

    EngineSetup setup{scenario, on_cpu, static_cast<int>(steps), model_name, started};
    FakeEngine engine(setup, recorder);
    // The real program announces the address before it binds it, and a port that is taken
    // ends it quietly, with code 0.
    info("listening on: " + host + ":" + std::to_string(port));
    std::unique_ptr<test_support::TestHttpServer> server;
    try {
        server = std::make_unique<test_support::TestHttpServer>(
            [&engine](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
                engine.handle(req, conn);
            },
            host, static_cast<int>(port));
    } catch (const std::exception&) {
        std::_Exit(0);
    }
    wait_for_signals(scenario, -1);
    return 0;
}
