// The vocabulary in which the server speaks to an image engine: the request record, the output
// formats, the engine states, the progress callback, the abstract engine and the placeholder
// engine that stands in while no engine build is installed. Engine failures are EngineError and
// GenerationCancelled (core/errors.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image_server/async/event.hpp"
#include "image_server/async/task.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/util/json.hpp"

namespace image_server::engine {

enum class OutputFormat { png, jpeg, webp };

// The output formats: the name the API and the engine program use, the extension of a saved
// image and the media type it is served with. A new format is one more row here (and one more
// enumerator above); the names, the files and their media types all follow from the table.
struct OutputFormatInfo {
    OutputFormat format;
    const char* name;
    const char* extension;
    const char* media_type;
};
inline constexpr OutputFormatInfo OUTPUT_FORMATS[] = {
    {OutputFormat::png, "png", "png", "image/png"},
    {OutputFormat::jpeg, "jpeg", "jpg", "image/jpeg"},
    {OutputFormat::webp, "webp", "webp", "image/webp"},
};
const OutputFormatInfo& output_format_info(OutputFormat format);
// The format names in table order: "png", "jpeg", "webp".
std::vector<std::string> output_format_names();

const char* to_string(OutputFormat format);
// A format by its name ("png", "jpeg" or "webp"); none for any other text.
std::optional<OutputFormat> parse_output_format(std::string_view text);

enum class EngineState { stopped, starting, ready, error };
const char* to_string(EngineState state);

// Called with (step, total) each time the engine's progress changes.
using ProgressCallback = std::function<void(int step, int total)>;

// One generation, from the HTTP layer through the job queue to the engine. Validates nothing.
struct GenerationRequest {
    std::string prompt;
    int width = 0;
    int height = 0;
    int steps = 0;
    double cfg_scale = 0.0;
    std::int64_t seed = 0;  // 0 to 4294967295 as the HTTP layer fills it
    int n = 1;
    std::string negative_prompt;
    std::optional<std::string> sampler;      // none or empty: the engine's own choice
    std::vector<std::string> reference_images;  // encoded images; non-empty makes an edit
    OutputFormat output_format = OutputFormat::png;
    int output_compression = 100;

    bool operator==(const GenerationRequest&) const = default;
    // A readable text form (reference images shown by count and size, not content).
    std::string repr() const;
};

// The abstract engine. `state` may be read from any thread; everything else lives on the event
// loop.
class Engine {
public:
    virtual ~Engine() = default;

    // Makes the engine ready to generate with `profile`; EngineError when it cannot. The profile
    // is taken by value: the coroutine may run after the caller's copy is gone.
    virtual async::Task<void> start(ModelProfile profile) = 0;
    // Stops the engine program and unloads the model: afterwards "stopped", no profile, no error.
    virtual async::Task<void> stop() = 0;
    // One generation: the encoded images in the engine's order. GenerationCancelled once
    // `cancel` is set; EngineError for the failures the engine recognises. `request` and `cancel`
    // must outlive the call (the job record holds both).
    virtual async::Task<std::vector<std::string>> generate(const GenerationRequest& request,
                                                           async::Event& cancel,
                                                           ProgressCallback on_progress = {}) = 0;
    // "state", "model", "last_error", then the engine's own keys.
    virtual Json describe() const;
    // The engine build this engine runs ("cuda", "vulkan", "metal", "cpu"); none for an engine
    // that belongs to no build.
    virtual std::optional<std::string> backend() const = 0;

    EngineState state() const { return state_.load(); }
    const std::optional<ModelProfile>& profile() const { return profile_; }
    const std::optional<std::string>& last_error() const { return last_error_; }
    // Why a GPU engine runs on the processor: the warm-up failure that made it fall back. None
    // until then, and kept for the engine object's life.
    const std::optional<std::string>& cpu_fallback_reason() const { return cpu_fallback_reason_; }

protected:
    void set_state(EngineState state) { state_.store(state); }
    std::optional<ModelProfile> profile_;
    std::optional<std::string> last_error_;
    std::optional<std::string> cpu_fallback_reason_;

private:
    std::atomic<EngineState> state_{EngineState::stopped};
};

// The placeholder engine while no engine build is installed.
class NoEngine final : public Engine {
public:
    static constexpr const char* SETUP_REQUIRED_MESSAGE =
        "No engine is installed yet. Finish setup in the studio (/ui).";

    async::Task<void> start(ModelProfile profile) override;
    async::Task<void> stop() override;
    async::Task<std::vector<std::string>> generate(const GenerationRequest& request,
                                                   async::Event& cancel,
                                                   ProgressCallback on_progress = {}) override;
    Json describe() const override;
    std::optional<std::string> backend() const override { return std::nullopt; }
};

}  // namespace image_server::engine
