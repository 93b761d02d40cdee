// The stable-diffusion.cpp engine against the test engine program, as the engine tests drive it:
// a data folder with the test engine installed as an engine build, the model store, one event
// loop, and readers of what the engine program recorded.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_helpers.hpp"
#include "image_server/async/loop.hpp"
#include "image_server/async/task.hpp"
#include "image_server/engine/sdcpp.hpp"
#include "image_server/platform/unique_fd.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/store/models.hpp"
#include "image_server/util/json.hpp"
#include "test_helpers.hpp"

namespace test_support {

const image_server::ModelProfile& klein();
const image_server::ModelProfile& qwen();

// Every wait short, but long enough for a loaded machine.
image_server::engine::EngineOptions fast_engine_options();

struct EngineConfig {
    std::vector<std::string> extra_args;
    std::optional<std::string> device;
    std::optional<double> gpu_memory_gb;
    image_server::engine::EngineOptions options = fast_engine_options();
};

// The out-of-memory advice, as the user reads it.
extern const std::string OOM_ADVICE_TEXT;

class EngineHarness {
public:
    TempDir dir;
    image_server::async::EventLoop loop;

    std::filesystem::path bin() const { return dir / "bin"; }
    std::filesystem::path models() const { return dir / "models"; }
    std::filesystem::path record_file() const { return dir / "records.jsonl"; }
    image_server::ModelStore store() const { return image_server::ModelStore(models()); }
    void add_model(const image_server::ModelProfile& profile) const;

    // An engine of `backend` over the test engine, which follows `scenario` and records into
    // record_file().
    std::unique_ptr<image_server::engine::SdCppEngine> engine(
        const std::string& backend, image_server::Json scenario = image_server::Json::object(),
        EngineConfig config = {});

    template <class T>
    T run(image_server::async::Task<T> main) {
        return run_async(loop, std::move(main));
    }

    // Starts `engine` with `profile`, runs one generation and stops it; the images.
    std::vector<std::string> generate_once(image_server::engine::SdCppEngine& engine,
                                           const image_server::ModelProfile& profile,
                                           const image_server::engine::GenerationRequest& request);

    std::vector<image_server::Json> records() const;
    // The argument vectors of the engine processes started to serve (device listings apart).
    std::vector<std::vector<std::string>> spawns() const;
    // How many device listings ran.
    int listings() const;
    std::vector<int> spawn_pids() const;
    // "METHOD path" of every request the engine program received, in order.
    std::vector<std::string> requests() const;
    std::vector<std::string> bodies_of(const std::string& path) const;
};

// How a coroutine ended: nothing, or the failure's kind, code and text.
struct Outcome {
    bool failed = false;
    bool engine_error = false;
    std::string code;
    std::string message;
    std::exception_ptr error;
};

image_server::async::Task<Outcome> outcome_of(image_server::async::Task<void> work);
image_server::async::Task<void> ignore_images(
    image_server::async::Task<std::vector<std::string>> work);

// A small text-to-image request (128x64, 2 steps, seed 7).
image_server::engine::GenerationRequest small_request();

// How one generation of small_request() ends, with a cancel event that nothing sets.
image_server::async::Task<Outcome> generation_outcome(image_server::engine::SdCppEngine& engine);
// How a long generation ends that is cancelled as soon as it reports progress.
image_server::async::Task<Outcome> generation_cancelled_at_first_step(
    image_server::engine::SdCppEngine& engine);

// A listening socket on a free loopback port that nothing answers: a port taken by another
// program.
struct TakenPort {
    image_server::platform::UniqueFd socket;
    int port = 0;
};
TakenPort take_loopback_port();

// What every catalog profile adds to the engine command line after the listen arguments, with
// its model files under `models_dir`.
std::map<std::string, std::vector<std::string>> model_arguments(const std::string& models_dir);

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b);

// The process has exited (a zombie that its new parent has not reaped yet counts as gone).
bool process_gone(int pid);
// The child processes of this test process that have not been reaped yet.
std::vector<int> children();

}  // namespace test_support
