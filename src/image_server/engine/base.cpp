/*
 * Gives text forms and lookups over the output-format table and engine states, and a readable form
 * of a request. It also holds the base engine's description and the placeholder engine. That
 * placeholder fails both start and generate with the setup-required error code, so callers meet
 * the same error whichever they try first.
 */
#include "image_server/engine/base.hpp"

#include "image_server/core/errors.hpp"
#include "image_server/util/text.hpp"

namespace image_server::engine {

const OutputFormatInfo& output_format_info(OutputFormat format) {
    for (const OutputFormatInfo& row : OUTPUT_FORMATS)
        if (row.format == format) return row;
    // Reached only for a value with no row in the table. It falls back to the first row (png), so
    // `to_string` never gives null.
    return OUTPUT_FORMATS[0];
}

std::vector<std::string> output_format_names() {
    std::vector<std::string> names;
    for (const OutputFormatInfo& row : OUTPUT_FORMATS) names.emplace_back(row.name);
    return names;
}

const char* to_string(OutputFormat format) { return output_format_info(format).name; }

// The match is exact and case-sensitive, so "PNG" or "jpg" gives none.
std::optional<OutputFormat> parse_output_format(std::string_view text) {
    for (const OutputFormatInfo& row : OUTPUT_FORMATS)
        if (text == row.name) return row.format;
    return std::nullopt;
}

const char* to_string(EngineState state) {
    switch (state) {
    case EngineState::stopped: return "stopped";
    case EngineState::starting: return "starting";
    case EngineState::ready: return "ready";
    case EngineState::error: return "error";
    }
    // Only a value outside the four enumerators gets here.
    return "stopped";
}

// Prompts and sampler are dumped as JSON strings, so quotes and escapes show. Two reference images
// of 10 and 20 bytes print as "[<10 bytes>, <20 bytes>]", and an absent sampler prints None.
std::string GenerationRequest::repr() const {
    std::string images = "[";
    for (size_t i = 0; i < reference_images.size(); ++i) {
        if (i) images += ", ";
        images += "<" + std::to_string(reference_images[i].size()) + " bytes>";
    }
    images += "]";
    Json quoted_prompt = prompt, quoted_negative = negative_prompt;
    return "GenerationRequest(prompt=" + quoted_prompt.dump() + ", width=" + std::to_string(width) +
           ", height=" + std::to_string(height) + ", steps=" + std::to_string(steps) +
           ", cfg_scale=" + util::float_text(cfg_scale) + ", seed=" + std::to_string(seed) +
           ", n=" + std::to_string(n) + ", negative_prompt=" + quoted_negative.dump() +
           ", sampler=" + (sampler ? Json(*sampler).dump() : std::string("None")) +
           ", reference_images=" + images + ", output_format=" + to_string(output_format) +
           ", output_compression=" + std::to_string(output_compression) + ")";
}

Json Engine::describe() const {
    Json out = Json::object();
    // Room for the members of every kind of engine: a growing ordered object copies those it
    // holds (described on every health poll).
    out.get_ref<Json::object_t&>().reserve(12);
    out["state"] = to_string(state());
    out["model"] = profile_ ? Json(profile_->id) : Json(nullptr);
    out["last_error"] = last_error_ ? Json(*last_error_) : Json(nullptr);
    return out;
}

async::Task<void> NoEngine::start(ModelProfile) {
    // The unreachable co_return makes this a coroutine returning Task, so the throw happens inside
    // the coroutine body rather than as a plain function throw.
    throw EngineError(SETUP_REQUIRED_MESSAGE, job_error_code(JobErrorCode::setup_required));
    co_return;
}

async::Task<void> NoEngine::stop() {
    // Start never succeeds here, so stopping only resets the profile and state.
    profile_.reset();
    set_state(EngineState::stopped);
    co_return;
}

async::Task<std::vector<std::string>> NoEngine::generate(const GenerationRequest&, async::Event&,
                                                         ProgressCallback) {
    throw EngineError(SETUP_REQUIRED_MESSAGE, job_error_code(JobErrorCode::setup_required));
    co_return std::vector<std::string>{};
}

// The base keys come first, then these three. A fresh placeholder describes as state "stopped",
// model null, last_error null, backend null, device null, installed false.
Json NoEngine::describe() const {
    Json out = Engine::describe();
    out["backend"] = nullptr;
    out["device"] = nullptr;
    out["installed"] = false;
    return out;
}

}  // namespace image_server::engine
