/*
 * Declares the request and response shapes of the API as field records: each record() names a
 * type, binds its JSON keys to member pointers and attaches the rules a value must meet (required,
 * length or number range, allowed choices). Every record and choice list is a function-local
 * static, built once on first use and then shared by reference. GenerationParams is the base of
 * request reading: the edit form parses its text fields with it, and JobCreateRequest extends it.
 * After its fields are read, after_read derives the default-model flag and the size choice that
 * the routes use. The response records list the fields that the route handlers fill in.
 */
#include "image_server/api/schemas.hpp"

#include "image_server/api/errors.hpp"
#include "image_server/api/request_rules.hpp"
#include "image_server/engine/base.hpp"

namespace image_server::api {

namespace {
// The shared rule for fields that must be present. Fields given no rule at all are optional.
const http::Rule REQUIRED{.required = true};
}  // namespace

const http::Choices& response_format_choices() {
    // Built once; every caller gets the same object, so a record can keep its address in
    // `.choices`.
    static const http::Choices choices{"ResponseFormat", {"b64_json", "url"}};
    return choices;
}

const http::Choices& output_format_choices() {
    // Filled from the engine's format names on first use. The list is fixed for the life of the
    // process after that.
    static const http::Choices choices{"OutputFormat", engine::output_format_names()};
    return choices;
}

const http::Record<GenerationParams>& GenerationParams::record() {
    using G = GenerationParams;
    // Limits enforced on read: prompt 1 to 10000 characters, n 1 to MAX_N, steps 1 to 100,
    // guidance 0 to 30, seed -1 to 4294967295, compression 0 to 100. The size has only a
    // description here; its form is checked by read_size in after_read.
    static const auto record =
        http::Record<G>("GenerationParams")
            .field("prompt", &G::prompt, {.required = true, .min_length = 1, .max_length = 10000})
            .field("model", &G::model, {.description = "Model id from /v1/models. Omit to use the server default."})
            .field("n", &G::n, {.minimum = 1, .maximum = MAX_N})
            .field("size", &G::size, {.description = "'WIDTHxHEIGHT' (multiples of 16, 256-2048) or 'auto'."})
            .field("negative_prompt", &G::negative_prompt, {.max_length = 10000})
            .field("steps", &G::steps, {.minimum = 1, .maximum = 100})
            .field("guidance_scale", &G::guidance_scale, {.minimum = 0, .maximum = 30})
            .field("seed", &G::seed, {.minimum = -1, .maximum = 4294967295.0, .description = "Omit or -1 for random."})
            .field("sampler", &G::sampler, {.max_length = 64})
            .field("response_format", &G::response_format, {.choices = &response_format_choices()})
            .field("output_format", &G::output_format, {.choices = &output_format_choices()})
            .field("output_compression", &G::output_compression, {.minimum = 0, .maximum = 100});
    return record;
}

void GenerationParams::after_read() {
    // An absent model or an alias both mean the server default, so resolve_model never looks
    // either one up by name.
    model_is_default = !model || is_model_alias(*model);
    // Turns the raw size text into the choice the generation uses.
    size_choice = read_size(size);
}

// Multipart edits use the same field rules as JSON generations.
const http::RecordSchema& EditForm::form_fields() { return GenerationParams::record(); }

// Text parts become a JSON object, and a repeated name keeps its last value. File parts count only
// under "image" or "image[]" and keep their upload order; other file parts are dropped. The image
// count is checked before the text fields are parsed, so an image error is reported first.
EditForm EditForm::from_form(http::Form&& form) {
    EditForm out;
    Json fields = Json::object();
    for (http::FormPart& part : form) {
        if (!part.is_file())
            fields[part.name] = std::string(part.value());  // the last one of a name wins
        else if (part.name == "image" || part.name == "image[]")
            out.images.push_back(std::move(part));
    }
    if (out.images.empty())
        throw ApiError(400, "Upload at least one image in the 'image' (or 'image[]') field",
                       "missing_image", "image");
    // For example, with MAX_REFERENCE_IMAGES at 4, a fifth image is refused as "too_many_images"
    // before any parameter is looked at.
    if (out.images.size() > static_cast<std::size_t>(MAX_REFERENCE_IMAGES))
        throw ApiError(400,
                       "At most " + std::to_string(MAX_REFERENCE_IMAGES) + " images are supported",
                       "too_many_images", "image");
    out.params = GenerationParams::record().parse(std::move(fields));
    return out;
}

const http::Record<JobCreateRequest>& JobCreateRequest::record() {
    // Takes every GenerationParams field and adds `images`, capped at MAX_REFERENCE_IMAGES, the
    // same limit the multipart form applies.
    static const auto record =
        http::Record<JobCreateRequest>("JobCreateRequest")
            .extend(GenerationParams::record())
            .field("images", &JobCreateRequest::images,
                   {.max_length = MAX_REFERENCE_IMAGES,
                    .description = "Reference images (base64 or data URL). Non-empty makes this an edit."});
    return record;
}

const http::Record<ImageData>& ImageData::record() {
    // All three fields are optional, since each image carries either base64 data or a URL.
    static const auto record = http::Record<ImageData>("ImageData")
                                   .field("b64_json", &ImageData::b64_json)
                                   .field("url", &ImageData::url)
                                   .field("revised_prompt", &ImageData::revised_prompt);
    return record;
}

const http::Record<Usage>& Usage::record() {
    // Every usage figure must be present in the answer.
    static const auto record = http::Record<Usage>("Usage")
                                   .field("seed", &Usage::seed, REQUIRED)
                                   .field("width", &Usage::width, REQUIRED)
                                   .field("height", &Usage::height, REQUIRED)
                                   .field("steps", &Usage::steps, REQUIRED)
                                   .field("guidance_scale", &Usage::guidance_scale, REQUIRED)
                                   .field("queue_seconds", &Usage::queue_seconds, REQUIRED)
                                   .field("generation_seconds", &Usage::generation_seconds, REQUIRED);
    return record;
}

const http::Record<ImagesResponse>& ImagesResponse::record() {
    using R = ImagesResponse;
    // The output format must be one of the engine's format names, the same list requests are
    // checked against.
    static const auto record = http::Record<R>("ImagesResponse")
                                   .field("created", &R::created, REQUIRED)
                                   .field("data", &R::data, REQUIRED)
                                   .field("model", &R::model, REQUIRED)
                                   .field("output_format", &R::output_format,
                                          {.required = true, .choices = &output_format_choices()})
                                   .field("size", &R::size, REQUIRED)
                                   .field("seed", &R::seed, REQUIRED)
                                   .field("usage", &R::usage, REQUIRED);
    return record;
}

const http::Record<JobError>& JobError::record() {
    // Only the code is required; the message may be left out.
    static const auto record = http::Record<JobError>("JobError")
                                   .field("code", &JobError::code, REQUIRED)
                                   .field("message", &JobError::message);
    return record;
}

const http::Record<JobProgress>& JobProgress::record() {
    static const auto record = http::Record<JobProgress>("JobProgress")
                                   .field("step", &JobProgress::step, REQUIRED)
                                   .field("total", &JobProgress::total, REQUIRED);
    return record;
}

const http::Record<JobResponse>& JobResponse::record() {
    using R = JobResponse;
    // The object type accepts the single value "image.job".
    static const http::Choices object{"", {"image.job"}};
    static const http::Choices kinds{"", {"generation", "edit"}};
    static const http::Choices states{"", {"queued", "running", "succeeded", "failed", "cancelled"}};
    // Start and finish times, error and result are optional, since a queued job has none of them
    // yet. The queue position and progress are always present.
    static const auto record = http::Record<R>("JobResponse")
                                   .field("id", &R::id, REQUIRED)
                                   .field("object", &R::object, {.choices = &object})
                                   .field("kind", &R::kind, {.required = true, .choices = &kinds})
                                   .field("status", &R::status, {.required = true, .choices = &states})
                                   .field("model", &R::model, REQUIRED)
                                   .field("created", &R::created, REQUIRED)
                                   .field("started", &R::started)
                                   .field("finished", &R::finished)
                                   .field("queue_position", &R::queue_position, REQUIRED)
                                   .field("progress", &R::progress, REQUIRED)
                                   .field("error", &R::error)
                                   .field("result", &R::result);
    return record;
}

const http::Record<JobDeleted>& JobDeleted::record() {
    static const auto record = http::Record<JobDeleted>("JobDeleted")
                                   .field("id", &JobDeleted::id, REQUIRED)
                                   .field("deleted", &JobDeleted::deleted, REQUIRED);
    return record;
}

const http::Record<ModelDefaults>& ModelDefaults::record() {
    using R = ModelDefaults;
    // The size here is the "WIDTHxHEIGHT" text that model_entry builds.
    static const auto record = http::Record<R>("ModelDefaults")
                                   .field("steps", &R::steps, REQUIRED)
                                   .field("guidance_scale", &R::guidance_scale, REQUIRED)
                                   .field("size", &R::size, REQUIRED);
    return record;
}

const http::Record<ModelEntry>& ModelEntry::record() {
    using R = ModelEntry;
    // Every field is listed as required, with the same keys that model_entry fills.
    static const auto record = http::Record<R>("ModelEntry")
                                   .field("id", &R::id, REQUIRED)
                                   .field("object", &R::object, REQUIRED)
                                   .field("created", &R::created, REQUIRED)
                                   .field("owned_by", &R::owned_by, REQUIRED)
                                   .field("name", &R::name, REQUIRED)
                                   .field("description", &R::description, REQUIRED)
                                   .field("installed", &R::installed, REQUIRED)
                                   .field("loaded", &R::loaded, REQUIRED)
                                   .field("license", &R::license, REQUIRED)
                                   .field("size_bytes", &R::size_bytes, REQUIRED)
                                   .field("recommended_memory_gb", &R::recommended_memory_gb, REQUIRED)
                                   .field("supports_edit", &R::supports_edit, REQUIRED)
                                   .field("max_reference_images", &R::max_reference_images, REQUIRED)
                                   .field("min_memory_gb", &R::min_memory_gb, REQUIRED)
                                   .field("defaults", &R::defaults, REQUIRED);
    return record;
}

const http::Record<ModelList>& ModelList::record() {
    static const auto record = http::Record<ModelList>("ModelList")
                                   .field("object", &ModelList::object, REQUIRED)
                                   .field("data", &ModelList::data, REQUIRED);
    return record;
}

const http::Record<ModelLoaded>& ModelLoaded::record() {
    // The engine field carries the engine description that load_model reads after the start.
    static const auto record = http::Record<ModelLoaded>("ModelLoaded")
                                   .field("status", &ModelLoaded::status, REQUIRED)
                                   .field("model", &ModelLoaded::model, REQUIRED)
                                   .field("engine", &ModelLoaded::engine, REQUIRED);
    return record;
}

const http::Record<EngineUnloaded>& EngineUnloaded::record() {
    // A single required status field.
    static const auto record =
        http::Record<EngineUnloaded>("EngineUnloaded").field("status", &EngineUnloaded::status, REQUIRED);
    return record;
}

const http::Record<WarningEntry>& WarningEntry::record() {
    // The three levels a warning may carry.
    static const http::Choices levels{"", {"error", "warning", "info"}};
    static const auto record = http::Record<WarningEntry>("Warning")
                                   .field("level", &WarningEntry::level, {.required = true, .choices = &levels})
                                   .field("code", &WarningEntry::code, REQUIRED)
                                   .field("message", &WarningEntry::message, REQUIRED);
    return record;
}

const http::Record<QueueReport>& QueueReport::record() {
    // The fields health fills from the queue length, the busy flag and the configured maximum.
    static const auto record = http::Record<QueueReport>("QueueReport")
                                   .field("length", &QueueReport::length, REQUIRED)
                                   .field("busy", &QueueReport::busy, REQUIRED)
                                   .field("max", &QueueReport::max, REQUIRED);
    return record;
}

const http::Record<JobStats>& JobStats::record() {
    // The two counters health reads from the job manager.
    static const auto record = http::Record<JobStats>("JobStats")
                                   .field("completed", &JobStats::completed, REQUIRED)
                                   .field("failed", &JobStats::failed, REQUIRED);
    return record;
}

const http::Record<SizeLimits>& SizeLimits::record() {
    // A size range with its step: minimum, maximum and the multiple a dimension must be.
    static const auto record = http::Record<SizeLimits>("SizeLimits")
                                   .field("min", &SizeLimits::min, REQUIRED)
                                   .field("max", &SizeLimits::max, REQUIRED)
                                   .field("multiple_of", &SizeLimits::multiple_of, REQUIRED);
    return record;
}

const http::Record<Capabilities>& Capabilities::record() {
    using R = Capabilities;
    // The capabilities block of the health report; the edits flag and both format lists are set in
    // health_report.
    static const auto record = http::Record<R>("Capabilities")
                                   .field("generations", &R::generations, REQUIRED)
                                   .field("edits", &R::edits, REQUIRED)
                                   .field("async_jobs", &R::async_jobs, REQUIRED)
                                   .field("max_n", &R::max_n, REQUIRED)
                                   .field("max_reference_images", &R::max_reference_images, REQUIRED)
                                   .field("size", &R::size, REQUIRED)
                                   .field("output_formats", &R::output_formats, REQUIRED)
                                   .field("response_formats", &R::response_formats, REQUIRED);
    return record;
}

const http::Record<HealthReport>& HealthReport::record() {
    using R = HealthReport;
    // The same six values health_report can assign, in its priority order.
    static const http::Choices states{"", {"no_engine", "error", "no_model", "loading", "ready", "idle"}};
    // All fields are required, including the default model, which health_report sets only when a
    // profile could be chosen.
    static const auto record = http::Record<R>("HealthReport")
                                   .field("status", &R::status, {.required = true, .choices = &states})
                                   .field("version", &R::version, REQUIRED)
                                   .field("api_version", &R::api_version, REQUIRED)
                                   .field("uptime_seconds", &R::uptime_seconds, REQUIRED)
                                   .field("engine", &R::engine, REQUIRED)
                                   .field("default_model", &R::default_model, REQUIRED)
                                   .field("models_installed", &R::models_installed, REQUIRED)
                                   .field("hardware", &R::hardware, REQUIRED)
                                   .field("queue", &R::queue, REQUIRED)
                                   .field("stats", &R::stats, REQUIRED)
                                   .field("setup_required", &R::setup_required, REQUIRED)
                                   .field("warnings", &R::warnings, REQUIRED)
                                   .field("capabilities", &R::capabilities, REQUIRED);
    return record;
}

const http::Record<SetupSteps>& SetupSteps::record() {
    // Two flags, in the order setup_status_report fills them: engine installed, then at least one
    // model installed.
    static const auto record = http::Record<SetupSteps>("SetupSteps")
                                   .field("engine", &SetupSteps::engine, REQUIRED)
                                   .field("model", &SetupSteps::model, REQUIRED);
    return record;
}

const http::Record<SetupEngine>& SetupEngine::record() {
    using R = SetupEngine;
    // One row per installable engine build, as engine_choices builds it.
    static const auto record = http::Record<R>("SetupEngine")
                                   .field("id", &R::id, REQUIRED)
                                   .field("name", &R::name, REQUIRED)
                                   .field("description", &R::description, REQUIRED)
                                   .field("approx_size_bytes", &R::approx_size_bytes, REQUIRED)
                                   .field("installed", &R::installed, REQUIRED)
                                   .field("recommended", &R::recommended, REQUIRED)
                                   .field("active", &R::active, REQUIRED)
                                   .field("enough_disk", &R::enough_disk, REQUIRED);
    return record;
}

const http::Record<SetupModel>& SetupModel::record() {
    using R = SetupModel;
    // One row per catalog model, as model_choices builds it, including the GPU and disk checks.
    static const auto record = http::Record<R>("SetupModel")
                                   .field("id", &R::id, REQUIRED)
                                   .field("name", &R::name, REQUIRED)
                                   .field("description", &R::description, REQUIRED)
                                   .field("size_bytes", &R::size_bytes, REQUIRED)
                                   .field("recommended_memory_gb", &R::recommended_memory_gb, REQUIRED)
                                   .field("installed", &R::installed, REQUIRED)
                                   .field("recommended", &R::recommended, REQUIRED)
                                   .field("active", &R::active, REQUIRED)
                                   .field("low_vram_mode", &R::low_vram_mode, REQUIRED)
                                   .field("min_memory_gb", &R::min_memory_gb, REQUIRED)
                                   .field("gpu_too_small", &R::gpu_too_small, REQUIRED)
                                   .field("supports_edit", &R::supports_edit, REQUIRED)
                                   .field("max_reference_images", &R::max_reference_images, REQUIRED)
                                   .field("enough_disk", &R::enough_disk, REQUIRED);
    return record;
}

const http::Record<SetupTask>& SetupTask::record() {
    using R = SetupTask;
    // The installer's task JSON is read back through this record, so its kind, state and phase
    // must be one of these values.
    static const http::Choices kinds{"", {"engine", "model"}};
    static const http::Choices states{"", {"running", "done", "cancelled", "error"}};
    static const http::Choices phases{"", {"downloading", "verifying", "done", "cancelled", "error"}};
    static const auto record = http::Record<R>("SetupTask")
                                   .field("kind", &R::kind, {.required = true, .choices = &kinds})
                                   .field("target", &R::target, REQUIRED)
                                   .field("state", &R::state, {.required = true, .choices = &states})
                                   .field("phase", &R::phase, {.required = true, .choices = &phases})
                                   .field("file", &R::file, REQUIRED)
                                   .field("done", &R::done, REQUIRED)
                                   .field("total", &R::total, REQUIRED)
                                   .field("error", &R::error, REQUIRED)
                                   .field("started_at", &R::started_at, REQUIRED);
    return record;
}

const http::Record<SetupStatus>& SetupStatus::record() {
    using R = SetupStatus;
    // The full set-up answer returned by the status, install and cancel routes.
    static const auto record = http::Record<R>("SetupStatus")
                                   .field("ready", &R::ready, REQUIRED)
                                   .field("steps", &R::steps, REQUIRED)
                                   .field("hardware", &R::hardware, REQUIRED)
                                   .field("gpu_memory_gb", &R::gpu_memory_gb, REQUIRED)
                                   .field("engines", &R::engines, REQUIRED)
                                   .field("models", &R::models, REQUIRED)
                                   .field("warnings", &R::warnings, REQUIRED)
                                   .field("disk_free_bytes", &R::disk_free_bytes, REQUIRED)
                                   .field("task", &R::task, REQUIRED);
    return record;
}

const http::Record<SetupEngineRequest>& SetupEngineRequest::record() {
    // The build to install, passed as is to the installer; a build it refuses becomes a 400 on
    // "backend".
    static const auto record =
        http::Record<SetupEngineRequest>("SetupEngineRequest").field("backend", &SetupEngineRequest::backend, REQUIRED);
    return record;
}

const http::Record<SetupModelRequest>& SetupModelRequest::record() {
    // The model to install; a refusal becomes a 400 on "model", and another running task a 409
    // "busy".
    static const auto record =
        http::Record<SetupModelRequest>("SetupModelRequest").field("model", &SetupModelRequest::model, REQUIRED);
    return record;
}

}  // namespace image_server::api
