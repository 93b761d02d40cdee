/*
 * Runs the engine program as a child HTTP server on a loopback port and drives image generation
 * through it. start takes the engine lock, stops any old process and checks the model files.
 * spawn_and_wait then builds the command line, launches the child with its output fed to an
 * engine-output thread, polls the capabilities endpoint and runs a one-step warm-up; a GPU that
 * fails the warm-up gets one retry on CPU. generate submits a job, and follow_job polls its
 * status, passing on progress parsed from the output and cancelling the job or stopping the
 * process on request. Failures are worded from the shared EngineOutput once its reader has caught
 * up or drained.
 */
#include "image_server/engine/sdcpp.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "image_server/async/blocking.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/hardware/probe.hpp"
#include "image_server/net/loopback_client.hpp"
#include "image_server/platform/process_async.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"

namespace image_server::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::duration to_steady(Seconds s) { return std::chrono::duration_cast<Clock::duration>(s); }

// Whole arguments only are matched, so a user argument written as a single "--backend=..." is not
// seen.
bool contains(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// The first `limit` characters of an answer's text.
std::string first_characters(const std::string& body, std::size_t limit) {
    // Decoding first turns invalid bytes into replacement characters, so every byte left is part
    // of a well-formed character.
    std::string text = util::decode_utf8_replace(body);
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character begins at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

Json json_object(const std::string& body, const char* what) {
    // With exceptions off, a syntax error gives a discarded value, so bad JSON and non-objects
    // share one MalformedAnswer.
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        throw MalformedAnswer(std::string("The engine answered ") + what + " that is not a JSON object");
    return value;
}

// A member that may be missing or null (then it counts as an empty object).
const Json* object_member(const Json& record, const char* key, const char* what) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return nullptr;
    if (!it->is_object()) throw MalformedAnswer(std::string("The engine's ") + what + " is not a JSON object");
    return &*it;
}

// Ends a process that a stop could not see to its end (its wait was cancelled, or it outlived
// its kill): a thread of its own kills and reaps it, so that no worker of the pool waits on it.
void abandon(std::unique_ptr<platform::ChildProcess> proc) {
    try {
        std::thread([p = std::move(proc)]() mutable {
            platform::set_thread_name("engine-reaper");
            p.reset();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the process went with the thread's callable, killed and reaped
        // on this thread.
    }
}

// This guard holds a reference to the caller's pointer. Whatever leaves the scope with the process
// still owned, an exception or the destruction of a cancelled coroutine frame, hands it to
// abandon. Resetting the pointer on a clean exit disarms the guard.
struct AbandonOnExit {
    std::unique_ptr<platform::ChildProcess>& proc;
    ~AbandonOnExit() {
        if (proc) abandon(std::move(proc));
    }
};

// Writes how `proc` ended into the engine log; false while it runs.
bool log_exit(const log::Logger& out, platform::ChildProcess& proc) {
    // A negative code is reported as a signal number: -9 is logged as "ended by signal 9".
    std::optional<int> code = proc.returncode();
    if (!code) return false;
    if (*code < 0)
        out->info("==== engine ended by signal {}", -*code);
    else
        out->info("==== engine exited with code {}", *code);
    return true;
}

void start_reader(std::shared_ptr<EngineOutput> output, std::uint64_t generation,
                  platform::UniqueFd fd) {
    // The descriptor number is registered before ownership moves into the thread, whose UniqueFd
    // closes it after reader_finished.
    output->reader_started(generation, fd.get());
    std::thread([output = std::move(output), generation, fd = std::move(fd)]() mutable {
        platform::set_thread_name("engine-output");
        pump_output(output, generation, std::move(fd));
    }).detach();
}

}  // namespace

// The engine's job id, as it goes into the URL path of the status and cancel requests.
std::string parse_job_id(const std::string& submission_body) {
    // Worked examples: {"id": 42} gives "42" and {"id": "job_7"} gives "job_7". A negative number,
    // a fraction, "" or "a/b" is rejected.
    Json answer = json_object(submission_body, "a job submission");
    auto it = answer.find("id");
    if (it == answer.end() || it->is_null())
        throw MalformedAnswer("The engine accepted the job without an id");
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return std::to_string(it->get<std::int64_t>());
    if (!it->is_string()) throw MalformedAnswer("The engine answered a job id that is not text");
    std::string id = it->get<std::string>();
    // Only letters, digits, '_' and '-' are allowed, so the id goes into the status and cancel
    // paths without escaping.
    bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    if (!plain)
        throw MalformedAnswer("The engine answered a job id with characters other than letters, "
                              "digits, '_' and '-'");
    return id;
}

std::vector<std::string> job_images(const Json& record) {
    const Json* result = object_member(record, "result", "job result");
    const Json* images = nullptr;
    if (result) {
        auto it = result->find("images");
        if (it != result->end() && !it->is_null()) {
            if (!it->is_array()) throw MalformedAnswer("The engine's job images are not a JSON array");
            images = &*it;
        }
    }
    // A missing, null or empty image list is a generation failure, not a malformed answer.
    if (!images || images->empty())
        throw EngineError("The engine returned no images", job_error_code(JobErrorCode::generation_failed));
    std::vector<std::pair<double, const Json*>> entries;
    for (const Json& entry : *images) {
        if (!entry.is_object()) throw MalformedAnswer("An image of the engine's answer is not a JSON object");
        double index = 0;
        auto it = entry.find("index");
        if (it != entry.end() && !it->is_null()) {
            if (!it->is_number()) throw MalformedAnswer("An image of the engine's answer has an index that is not a number");
            index = it->get<double>();
        }
        entries.emplace_back(index, &entry);
    }
    // A missing index counts as 0, and equal indexes keep the answer's order. Worked example:
    // indexes 1, none, 0 for A, B, C give B, C, A.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& [index, entry] : entries) {
        auto it = entry->find("b64_json");
        if (it == entry->end() || !it->is_string())
            throw MalformedAnswer("An image of the engine's answer has no b64_json text");
        out.push_back(util::base64_decode(it->get_ref<const std::string&>()));
    }
    return out;
}

std::string job_error_message(const Json& record) {
    const Json* error = object_member(record, "error", "job error");
    if (error) {
        auto it = error->find("message");
        if (it != error->end() && !it->is_null()) {
            if (!it->is_string()) throw MalformedAnswer("The engine's job error message is not text");
            // An empty message falls through to the default, like a missing one.
            if (!it->get_ref<const std::string&>().empty()) return it->get<std::string>();
        }
    }
    return "Generation failed";
}

// ---------------------------------------------------------------------------------------------
// Tuning

const std::vector<std::string>& backend_tuning(const std::string& backend) {
    // The map is built once, on first use. Builds sharing a name add their flags to one list, and
    // empty flags are skipped.
    static const std::map<std::string, std::vector<std::string>> tuning = [] {
        std::map<std::string, std::vector<std::string>> out;
        for (const EngineBuild& build : ENGINE_BUILDS)
            for (std::string_view flag : build.tuning)
                if (!flag.empty()) out[std::string(build.name)].emplace_back(flag);
        return out;
    }();
    static const std::vector<std::string> none;
    auto it = tuning.find(backend);
    // An unknown backend gets the static empty list, so the returned reference stays valid.
    return it == tuning.end() ? none : it->second;
}

// ---------------------------------------------------------------------------------------------
// The engine

SdCppEngine::SdCppEngine(async::Executor executor, fs::path binary, std::string backend,
                         ModelStore store, const fs::path& logs_dir,
                         std::vector<std::string> extra_args, std::optional<std::string> device,
                         std::optional<double> gpu_memory_gb, EngineOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      log_(log::get("image_server.engine.sdcpp")),
      binary_(std::move(binary)),
      gpu_memory_gb_(gpu_memory_gb),
      backend_(std::move(backend)),
      store_(std::move(store)),
      extra_args_(std::move(extra_args)),
      device_(std::move(device)),
      out_(engine_logger(logs_dir)),
      output_(std::make_shared<EngineOutput>(out_)) {}

// A process still here is killed and reaped by its own destructor.
SdCppEngine::~SdCppEngine() = default;

bool SdCppEngine::alive() const { return proc_ && proc_->alive(); }

bool SdCppEngine::on_cpu() const {
    if (backend_ == "cpu") return true;
    // The second element is the value after "--backend", compared without letter case. A
    // "--backend" among the user's extra arguments is not looked at.
    return device_args_ && device_args_->size() >= 2 && util::to_upper((*device_args_)[1]) == "CPU";
}

async::Task<std::vector<std::string>> SdCppEngine::resolve_device_args() {
    // The answer is cached, so the device listing runs at most once per successful resolution.
    if (device_args_) co_return *device_args_;
    std::vector<std::string> args;
    if (device_ && !device_->empty()) {
        args = {"--backend", *device_};
    } else if (backend_ == "vulkan" && !contains(extra_args_, "--backend")) {
        // Copies of the builds and the binary path are taken. Only the listing timeout is replaced
        // by this engine's timings.
        EngineBuilds builds = options_.builds;
        builds.timings.list_devices_timeout = options_.timings.list_devices_timeout;
        fs::path binary = binary_;
        auto picked = pick_vulkan_device(
            co_await async::run_blocking([&] { return list_devices(binary, builds); }));
        if (picked) {
            log_->info("Multiple Vulkan GPUs found; using {}", *picked);
            args = {"--backend", *picked};
        }
    }
    // Set only once the listing has ended, so a start cancelled during it lists again later.
    device_args_ = args;
    co_return args;
}

std::vector<std::string> SdCppEngine::low_vram_args(const ModelProfile& profile) {
    // The cap is cleared on every command build, so describe reports only the current process's
    // mode.
    max_vram_gb_.reset();
    // The user's own cap travels with the user's arguments.
    if (contains(extra_args_, "--max-vram")) return {};
    auto cap = low_vram_budget_gb(gpu_memory_gb_, backend_, profile);
    // There is no cap when the budget gives none or the GPU size is unknown.
    if (!cap || !gpu_memory_gb_) return {};
    log_->info("Low-memory mode: {} needs ~{} GB, GPU has {} GB; capping VRAM at {} GB", profile.id,
               util::number_text(profile.recommended_memory_gb),
               util::format_fixed(*gpu_memory_gb_, 1), util::float_text(*cap));
    max_vram_gb_ = cap;
    return {"--max-vram", util::float_text(*cap)};
}

// The profile is taken by value, so the coroutine frame owns it across suspensions. The arguments
// go in a fixed order: listen address, model files, profile arguments, sampling defaults, device,
// backend tuning, VRAM cap, and the user's arguments last.
async::Task<std::vector<std::string>> SdCppEngine::command(ModelProfile profile, int port) {
    std::vector<std::string> argv{binary_.string(), "--listen-ip", "127.0.0.1", "--listen-port",
                                  std::to_string(port)};
    auto append = [&argv](const std::vector<std::string>& more) {
        argv.insert(argv.end(), more.begin(), more.end());
    };
    append(profile.engine_file_args([this](const ModelFile& file) { return store_.path_for(file); }));
    append(profile.engine_args);
    append({"--cfg-scale", util::float_text(profile.defaults.cfg_scale), "--steps",
            std::to_string(profile.defaults.steps), "--sampling-method", profile.defaults.sampler});
    append(co_await resolve_device_args());
    append(backend_tuning(backend_));
    append(low_vram_args(profile));
    append(extra_args_);
    co_return argv;
}

async::Task<void> SdCppEngine::start(ModelProfile profile) {
    auto guard = co_await lock_.lock();
    // A running, ready engine on the same profile is left as it is.
    if (alive() && profile_ && profile_->id == profile.id && state() == EngineState::ready)
        co_return;
    co_await stop_locked();

    ProfileStatus status = store_.status(profile);
    // Missing files are reported before any state change. Stopping the old process has already
    // reset the state to stopped. Example: "Model 'x' is missing files: a.gguf, b.gguf".
    if (!status.installed()) {
        std::vector<std::string> names;
        for (const auto& file : status.missing) names.push_back(file.filename());
        throw EngineError("Model '" + profile.id + "' is missing files: " + util::join(names, ", "),
                          job_error_code(JobErrorCode::model_not_installed));
    }
    set_state(EngineState::starting);
    profile_ = profile;
    last_error_.reset();

    // co_await is not allowed inside a catch handler. The exception is therefore kept as an
    // exception_ptr and handled after the try block.
    std::exception_ptr failure;
    std::string failure_text;
    bool fall_back = false;
    try {
        co_await spawn_and_wait(profile);
        co_return;
    } catch (const EngineError& e) {
        failure = std::current_exception();
        failure_text = e.what();
        // Only a warm-up failure off the CPU falls back. Out-of-memory and crash errors keep their
        // own codes, since warm_up passes them through unwrapped.
        fall_back = e.code() == job_error_code(JobErrorCode::warmup_failed) && !on_cpu();
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failure_text = e.what();
    }

    if (fall_back) {
        log_->warn("GPU failed the warm-up ({}); falling back to CPU. Generation will be slow.",
                   failure_text);
        // The reason stays for describe even if the CPU start fails too.
        cpu_fallback_reason_ = failure_text;
        try {
            // A plain stop resets the state and the profile, so both are set again before the
            // second spawn.
            co_await stop_locked();
            set_state(EngineState::starting);
            profile_ = profile;
            // For the rest of this engine object's life.
            device_args_ = std::vector<std::string>{"--backend", "CPU"};
            co_await spawn_and_wait(profile);
            co_return;
        } catch (const std::exception& e) {
            failure = std::current_exception();
            failure_text = e.what();
        }
    }

    // The final error state and message survive the stop because keep_error is set. The original
    // exception is then rethrown with its type.
    set_state(EngineState::error);
    last_error_ = failure_text;
    co_await stop_locked(true);
    std::rethrow_exception(failure);
}

// This always throws. A timeout of 120 gives "within 120s".
void SdCppEngine::fail_start_timeout() const {
    throw EngineError("The engine did not become ready within " +
                          util::number_text(options_.timings.engine_startup_timeout.count()) + "s",
                      job_error_code(JobErrorCode::engine_start_timeout));
}

async::Task<void> SdCppEngine::spawn_and_wait(const ModelProfile& profile) {
    // Between free_loopback_port closing its socket and the engine program binding the port,
    // another program can take it; the engine program then exits with code 0. One more try on
    // a fresh port makes a second clash unlikely enough to report.
    constexpr int ATTEMPTS = 2;
    for (int attempt = 1;; ++attempt) {
        int port = options_.free_port ? options_.free_port() : platform::free_loopback_port();
        // False means the child exited with code 0 before becoming ready, taken as a port clash.
        if (co_await spawn_on_port(profile, port)) co_return;
        if (attempt == ATTEMPTS)
            throw EngineError("The engine exited while loading the model: its port " +
                                  std::to_string(port) + " on 127.0.0.1 was taken by another program",
                              job_error_code(JobErrorCode::engine_start_failed));
        log_->warn("The engine's port {} was taken by another program; starting it again on another port",
                   port);
        // keep_error keeps the starting state and the profile for the next attempt.
        co_await stop_locked(true);
    }
}

async::Task<bool> SdCppEngine::spawn_on_port(const ModelProfile& profile, int port) {
    const Timings& timings = options_.timings;
    std::vector<std::string> argv = co_await command(profile, port);
    log_->info("Starting engine ({}): {}", backend_, util::join(argv, " "));
    out_->info("==== starting {} with {}", backend_, profile.id);
    // The new generation is taken before the child starts, so its first lines land in an emptied
    // ring.
    std::uint64_t generation = output_->begin_process();
    Clock::time_point started = Clock::now();

    platform::SpawnOptions spawn;
    spawn.argv = argv;
    spawn.cwd = binary_.parent_path();
    spawn.output = platform::Output::merged;
    spawn.bind_to_parent = true;
    proc_ = co_await platform::start_child(std::move(spawn));
    // wait_for_reader uses this generation to find the reader of this process.
    proc_generation_ = generation;
    proc_exit_noted_ = false;
    start_reader(output_, generation, proc_->take_output_fd());
    client_ = std::make_shared<net::LoopbackClient>(executor_, "127.0.0.1", port,
                                                     timings.engine_connect_timeout,
                                                     timings.engine_request_timeout);
    std::shared_ptr<net::LoopbackClient> client = client_;

    // The deadline counts from just before the launch, so it includes the spawn itself.
    Clock::time_point deadline = started + to_steady(timings.engine_startup_timeout);
    while (Clock::now() < deadline) {
        // The exit check comes before each probe. Draining first makes the failure wording see all
        // of the child's output.
        if (!alive()) {
            co_await drain_output();
            note_exit();
            if (proc_->returncode() == 0) co_return false;
            std::string message = failure_message("The engine exited while loading the model");
            throw EngineError(message, failure_code(job_error_code(JobErrorCode::engine_start_failed)));
        }
        int status = 0;
        try {
            // A transport failure leaves the status at 0.
            status = (co_await client->get("/sdcpp/v1/capabilities")).status;
        } catch (const TransferError&) {
            // Not listening yet, or not answering yet: not ready.
        }
        // An answer after the process has ended came from whatever took its port.
        if (status == 200 && alive()) {
            // The warm-up runs under the engine lock: a hung engine must not hold start, stop
            // and shutdown for ever.
            bool timed_out = false;
            try {
                // The warm-up gets a fresh timeout of its own. With a 120 s startup timeout,
                // probing can take up to 120 s and the warm-up up to another 120 s.
                co_await async::with_timeout(warm_up(), timings.engine_startup_timeout);
            } catch (const TimeoutError&) {
                timed_out = true;
            }
            if (timed_out) fail_start_timeout();
            set_state(EngineState::ready);
            // The load time includes the warm-up.
            load_seconds_ = seconds_since(started);
            log_->info("Engine ready in {}s (model {})", util::format_fixed(*load_seconds_, 1),
                       profile.id);
            co_return true;
        }
        co_await async::sleep_for(timings.engine_probe_interval);
    }
    // Reached only when probing ran past the deadline.
    fail_start_timeout();
}

async::Task<void> SdCppEngine::warm_up() {
    Clock::time_point started = Clock::now();
    GenerationRequest request;
    request.prompt = "warm-up";
    // The job is a fixed small one: 256x256, one step, cfg 1, seed 0. It goes through run_job, so
    // it needs client_ and resets the progress pair.
    request.width = 256;
    request.height = 256;
    request.steps = 1;
    request.cfg_scale = 1.0;
    request.seed = 0;
    async::Event never;  // nothing sets it: the warm-up is never cancelled through the engine
    try {
        co_await run_job(payload(request), never, {});
    } catch (const EngineError& e) {
        // A crash or an out-of-memory failure passes through unchanged. Any other engine error is
        // wrapped as warmup_failed, keeping the original as a nested exception, which start may
        // turn into a CPU fallback.
        if (!alive() || e.code() == job_error_code(JobErrorCode::out_of_memory)) throw;
        std::throw_with_nested(EngineError(
            "The model loaded but could not generate on this device: " + std::string(e.what()),
            job_error_code(JobErrorCode::warmup_failed)));
    }
    log_->info("Warm-up finished in {}s", util::format_fixed(seconds_since(started), 1));
}

// This waits for the reader to reach the end of the output. It is used once the process has ended.
async::Task<void> SdCppEngine::drain_output() { co_await wait_for_reader(&EngineOutput::wait_reader); }

async::Task<void> SdCppEngine::catch_up_output() {
    if (options_.on_catch_up) options_.on_catch_up();
    // This waits only until the bytes in the pipe are handled. It is used while the process may
    // still run.
    co_await wait_for_reader(&EngineOutput::catch_up);
}

async::Task<void> SdCppEngine::wait_for_reader(ReaderWait wait) {
    if (!proc_) co_return;
    // The pointer and the generation are copied, so the blocking call touches no member. The
    // wait's result is ignored: on timeout the wording uses what was read.
    std::shared_ptr<EngineOutput> output = output_;
    std::uint64_t generation = proc_generation_;
    Seconds limit = options_.output_drain_wait;
    // The callable refers to this frame's locals only: run_blocking never abandons it.
    co_await async::run_blocking([&] { return ((*output).*wait)(generation, limit); });
}

void SdCppEngine::note_exit() {
    // log_exit returns false while the process runs, so the flag stays false and a later call
    // tries again. Once true, the exit is not logged twice.
    if (proc_ && !proc_exit_noted_) proc_exit_noted_ = log_exit(out_, *proc_);
}

async::Task<void> SdCppEngine::stop() {
    auto guard = co_await lock_.lock();
    co_await stop_locked();
}

async::Task<void> SdCppEngine::stop_locked(bool keep_error) {
    if (client_) {
        // The client is closed first, so no request is in flight when the process is told to end.
        std::shared_ptr<net::LoopbackClient> client = std::move(client_);
        client_.reset();
        co_await client->close();
    }
    // The flag is reset for the next process, and its old value decides whether this stop still
    // has to log the exit.
    bool noted = std::exchange(proc_exit_noted_, false);
    std::unique_ptr<platform::ChildProcess> proc = std::move(proc_);
    proc_.reset();
    if (proc && proc->alive()) {
        // Whatever ends this stop early (a cancellation), the process still ends.
        AbandonOnExit still_running{proc};
        log_->info("Stopping engine");
        // The order is terminate, wait engine_terminate_wait, then kill and wait engine_kill_wait.
        proc->terminate();
        Seconds kill_wait = options_.timings.engine_kill_wait;
        bool exited = co_await platform::wait_exit(*proc, options_.timings.engine_terminate_wait);
        if (!exited) {
            proc->kill();
            exited = co_await platform::wait_exit(*proc, kill_wait);
        }
        if (exited) {
            log_exit(out_, *proc);
            proc.reset();  // reaped already: nothing blocks
        } else {
            // The process is not reset here, so the guard hands it to a reaper thread when the
            // scope ends.
            log_->warn("The engine process {} did not end within {}s of being killed; it stays "
                       "bound to the server's lifetime",
                       proc->pid(), util::number_text(kill_wait.count()));
        }
    } else if (proc && !noted) {
        log_exit(out_, *proc);
    }
    // keep_error leaves the state, last_error_ and profile_ as they are, for the failure and retry
    // paths of start.
    if (!keep_error) {
        set_state(EngineState::stopped);
        last_error_.reset();
        profile_.reset();
    }
}

Json SdCppEngine::payload(const GenerationRequest& request) const {
    Json body = Json::object();
    body["prompt"] = request.prompt;
    body["negative_prompt"] = request.negative_prompt;
    body["width"] = request.width;
    body["height"] = request.height;
    body["seed"] = request.seed;
    body["batch_count"] = request.n;
    body["embed_image_metadata"] = false;
    Json guidance = Json::object();
    guidance["txt_cfg"] = request.cfg_scale;
    Json sample = Json::object();
    sample["sample_steps"] = request.steps;
    sample["guidance"] = std::move(guidance);
    // An empty or absent sampler is left out of the body.
    if (request.sampler && !request.sampler->empty()) sample["sample_method"] = *request.sampler;
    body["sample_params"] = std::move(sample);
    body["output_format"] = to_string(request.output_format);
    body["output_compression"] = request.output_compression;
    if (profile_) {
        // LoRA files are listed by file name with multiplier 1.0, only while a profile is loaded.
        std::vector<ModelFile> loras = profile_->loras();
        if (!loras.empty()) {
            Json entries = Json::array();
            for (const auto& file : loras) {
                Json entry = Json::object();
                entry["path"] = file.filename();
                entry["multiplier"] = 1.0;
                entries.push_back(std::move(entry));
            }
            body["lora"] = std::move(entries);
        }
    }
    if (!request.reference_images.empty()) {
        Json images = Json::array();
        // Reference images go out as base64 text.
        for (const auto& image : request.reference_images) images.push_back(util::base64_encode(image));
        body["ref_images"] = std::move(images);
    }
    return body;
}

async::Task<std::vector<std::string>> SdCppEngine::generate(const GenerationRequest& request,
                                                            async::Event& cancel,
                                                            ProgressCallback on_progress) {
    // A job needs all three: the ready state, a live process and a client.
    if (state() != EngineState::ready || !alive() || !client_)
        throw EngineError("The engine is not running", job_error_code(JobErrorCode::engine_not_ready));
    co_return co_await run_job(payload(request), cancel, std::move(on_progress));
}

async::Task<std::vector<std::string>> SdCppEngine::run_job(Json body, async::Event& cancel,
                                                           ProgressCallback on_progress) {
    std::shared_ptr<net::LoopbackClient> client = client_;
    if (!client) throw std::logic_error("An engine job needs the engine's client");
    // Clearing the pair keeps the previous job's progress from being reported for this one.
    output_->reset_progress();
    const std::string job_id = co_await submit_job(*client, body);
    co_return co_await follow_job(client, job_id, cancel, std::move(on_progress));
}

async::Task<std::string> SdCppEngine::submit_job(net::LoopbackClient& client, const Json& body) {
    std::optional<net::LoopbackResponse> answered;
    std::exception_ptr transport_failure;
    try {
        answered = co_await client.post("/sdcpp/v1/img_gen", util::dump_compact(body));
    } catch (const TransferError&) {
        transport_failure = std::current_exception();
    }
    // The failure is handled outside the catch because the check has to await.
    if (transport_failure) {
        // An engine that died under the submission crashed: that is no transport fault. Its
        // connection can end a moment before the process does.
        Clock::time_point until = Clock::now() + to_steady(options_.output_drain_wait);
        // fail_crashed always throws, so this loop ends with a crash error if the process dies
        // within output_drain_wait, checked every 10 ms. Otherwise the transport error is
        // rethrown.
        for (;;) {
            if (!alive()) co_await fail_crashed();
            if (Clock::now() >= until) break;
            co_await async::sleep_for(Seconds(0.01));
        }
        std::rethrow_exception(transport_failure);
    }
    net::LoopbackResponse& submitted = *answered;
    // Any answer other than 202 is a rejection. A 400 maps to invalid_request and anything else to
    // engine_error, with the body cut to 500 characters.
    if (submitted.status != 202)
        throw EngineError("Engine rejected the request (" + std::to_string(submitted.status) +
                              "): " + first_characters(submitted.body, 500),
                          job_error_code(submitted.status == 400 ? JobErrorCode::invalid_request
                                                                 : JobErrorCode::engine_error));
    co_return parse_job_id(submitted.body);
}

async::Task<std::vector<std::string>> SdCppEngine::follow_job(
    std::shared_ptr<net::LoopbackClient> client, std::string job_id, async::Event& cancel,
    ProgressCallback on_progress) {
    // The last pair passed on is remembered, so 3/20 seen on two polls calls on_progress once.
    std::optional<Progress> reported;
    for (;;) {
        if (!alive()) co_await fail_crashed();
        if (cancel.is_set()) {
            co_await cancel_job(client, job_id);
            throw GenerationCancelled();
        }
        std::optional<net::LoopbackResponse> answer;
        try {
            answer = co_await client->get("/sdcpp/v1/jobs/" + job_id);
        } catch (const TransferError&) {
            // A status request that failed in transport is asked again after the pause.
        }
        if (answer) {
            // A non-200 status such as 404 gives "Lost track of engine job abc (404)".
            if (answer->status != 200)
                throw EngineError("Lost track of engine job " + job_id + " (" +
                                      std::to_string(answer->status) + ")",
                                  job_error_code(JobErrorCode::engine_error));
            Json record = json_object(answer->body, "a job status");
            std::string status;
            auto it = record.find("status");
            // A missing or non-text status reads as empty and is treated as still running.
            if (it != record.end() && it->is_string()) status = it->get<std::string>();
            if (status == "completed") co_return job_images(record);
            if (status == "failed") {
                // The engine's own message is extended from the output only after the reader has
                // caught up.
                co_await catch_up_output();
                std::string message = failure_message(job_error_message(record));
                throw EngineError(message, failure_code(job_error_code(JobErrorCode::generation_failed)));
            }
            if (status == "cancelled") throw GenerationCancelled();
            if (on_progress) {
                std::optional<Progress> now = output_->progress();
                if (now && now != reported) {
                    reported = now;
                    on_progress(now->step, now->total);
                }
            }
        }
        // The pause ends early when the caller cancels, so a cancel is acted on at once.
        co_await cancel.wait_for(options_.timings.engine_poll_interval);
    }
}

// This always throws. The error state and the worded message are kept for describe and later
// callers.
async::Task<void> SdCppEngine::fail_crashed() {
    co_await drain_output();
    note_exit();
    set_state(EngineState::error);
    last_error_ = failure_message("The engine stopped unexpectedly");
    throw EngineError(*last_error_, failure_code(job_error_code(JobErrorCode::engine_crashed)));
}

async::Task<void> SdCppEngine::cancel_job(std::shared_ptr<net::LoopbackClient> client,
                                          std::string job_id) {
    bool accepted = false;
    try {
        // Only a 200 counts as accepted.
        accepted = (co_await client->post("/sdcpp/v1/jobs/" + job_id + "/cancel")).status == 200;
    } catch (const TransferError&) {
        // No answer: the engine cannot be trusted to stop the job either.
    }
    if (accepted) co_return;
    log_->info("Engine can't interrupt a running generation; restarting it to cancel");
    // A refused or unanswered cancel stops the process under the engine lock.
    auto guard = co_await lock_.lock();
    // Only the process the job ran on is stopped: a stop or start that came first has already
    // replaced it.
    if (client_ != client) co_return;
    co_await stop_locked();
}

std::string SdCppEngine::failure_code(const std::string& default_code) const {
    // Each call words from a fresh snapshot of the ring and the error line.
    return engine::failure_code(output_->recent(), default_code);
}

std::string SdCppEngine::failure_message(const std::string& message) const {
    return engine::failure_message(output_->recent(), message);
}

Json SdCppEngine::describe() const {
    Json out = Engine::describe();
    out["backend"] = backend_;
    // The device is the value after "--backend". It is null until device arguments are resolved,
    // and null when they are empty.
    out["device"] = device_args_ && device_args_->size() >= 2 ? Json((*device_args_)[1]) : Json(nullptr);
    out["load_seconds"] = load_seconds_ ? Json(*load_seconds_) : Json(nullptr);
    out["low_vram_mode"] = max_vram_gb_.has_value();
    out["max_vram_gb"] = max_vram_gb_ ? Json(*max_vram_gb_) : Json(nullptr);
    out["cpu_fallback_reason"] = cpu_fallback_reason_ ? Json(*cpu_fallback_reason_) : Json(nullptr);
    // A pid is given only while the process runs.
    out["pid"] = alive() ? Json(proc_->pid()) : Json(nullptr);
    return out;
}

}  // namespace image_server::engine
