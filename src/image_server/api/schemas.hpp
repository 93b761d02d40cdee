// The wire records of the API and the request limits they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_server/api/images.hpp"
#include "image_server/hardware/probe.hpp"
#include "image_server/http/multipart.hpp"
#include "image_server/http/validation.hpp"
#include "image_server/util/json.hpp"

namespace image_server::api {

inline constexpr std::int64_t MAX_N = 4;
inline constexpr std::int64_t MIN_SIDE = 256;
inline constexpr std::int64_t MAX_SIDE = 2048;
inline constexpr std::int64_t SIDE_MULTIPLE = 16;
inline constexpr std::int64_t MAX_REFERENCE_IMAGES = 4;

const http::Choices& response_format_choices();  // "ResponseFormat": "b64_json", "url"
const http::Choices& output_format_choices();    // "OutputFormat": the output format names

// Body of POST /v1/images/generations; the edit form's text fields.
struct GenerationParams {
    std::string prompt;
    std::optional<std::string> model;
    std::int64_t n = 1;
    std::optional<std::string> size;
    std::string negative_prompt;
    std::optional<std::int64_t> steps;
    std::optional<double> guidance_scale;
    std::optional<std::int64_t> seed;
    std::optional<std::string> sampler;
    std::string response_format = "b64_json";
    std::string output_format = "png";
    std::int64_t output_compression = 100;

    // Worked out from `model` and `size` as the record is read (see after_read), so that the
    // handler never goes over their texts again.
    bool model_is_default = true;  // no model named, or an alias of the default
    SizeChoice size_choice;

    static const http::Record<GenerationParams>& record();
    // Runs where the record is read (for a large body, on a worker thread): a text as long as
    // the body, gone over on the event loop, would hold up every other client.
    void after_read();
};

// The edit form (POST /v1/images/edits): the generation fields as text fields, and the uploaded
// files of the fields "image" and "image[]", 1 to MAX_REFERENCE_IMAGES of them, in their order
// (their bytes are in the request's body). Every other file is ignored; of a repeated text field
// the last one counts.
struct EditForm {
    GenerationParams params;
    std::vector<http::FormPart> images;

    static const http::RecordSchema& form_fields();
    // ApiError 400 "missing_image" or "too_many_images" (param "image"); text fields that do not
    // fit are RequestValidationError.
    static EditForm from_form(http::Form&& form);
};

// Body of POST /v1/jobs: the generation fields, reference images, and URLs by default.
struct JobCreateRequest : GenerationParams {
    JobCreateRequest() { response_format = "url"; }
    std::vector<std::string> images;

    static const http::Record<JobCreateRequest>& record();
};

struct ImageData {
    std::optional<std::string> b64_json;
    std::optional<std::string> url;
    std::optional<std::string> revised_prompt;

    static const http::Record<ImageData>& record();
};

struct Usage {
    std::int64_t seed = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t steps = 0;
    double guidance_scale = 0;
    double queue_seconds = 0;
    double generation_seconds = 0;

    static const http::Record<Usage>& record();
};

struct ImagesResponse {
    std::int64_t created = 0;
    std::vector<ImageData> data;
    std::string model;
    std::string output_format;
    std::string size;
    std::int64_t seed = 0;
    Usage usage;

    static const http::Record<ImagesResponse>& record();
};

// Given only for a job that has an error code.
struct JobError {
    std::string code;
    std::optional<std::string> message;

    static const http::Record<JobError>& record();
};

struct JobProgress {
    std::int64_t step = 0;
    std::int64_t total = 0;

    static const http::Record<JobProgress>& record();
};

struct JobResponse {
    std::string id;
    std::string object = "image.job";
    std::string kind;
    std::string status;
    std::string model;
    std::int64_t created = 0;
    std::optional<std::int64_t> started;
    std::optional<std::int64_t> finished;
    std::int64_t queue_position = 0;
    JobProgress progress;
    std::optional<JobError> error;
    std::optional<ImagesResponse> result;

    static const http::Record<JobResponse>& record();
};

// Answer of DELETE /v1/jobs/{job_id}.
struct JobDeleted {
    std::string id;
    bool deleted = true;

    static const http::Record<JobDeleted>& record();
};

// A figure of the catalog: written as a whole number when it is one (8, not 8.0).
struct CatalogNumber {
    double value = 0;
};

struct ModelDefaults {
    std::int64_t steps = 0;
    double guidance_scale = 0;
    std::string size;

    static const http::Record<ModelDefaults>& record();
};

// One model of GET /v1/models.
struct ModelEntry {
    std::string id;
    std::string object = "model";
    std::int64_t created = 0;
    std::string owned_by = "local";
    std::string name;
    std::string description;
    bool installed = false;
    bool loaded = false;
    std::string license;
    std::int64_t size_bytes = 0;
    CatalogNumber recommended_memory_gb;
    bool supports_edit = false;
    std::int64_t max_reference_images = 0;
    std::optional<CatalogNumber> min_memory_gb;
    ModelDefaults defaults;

    static const http::Record<ModelEntry>& record();
};

struct ModelList {
    std::string object = "list";
    std::vector<ModelEntry> data;

    static const http::Record<ModelList>& record();
};

// Answer of POST /v1/models/{model_id}/load; `engine` is the engine's own description.
struct ModelLoaded {
    std::string status = "loaded";
    std::string model;
    Json engine;

    static const http::Record<ModelLoaded>& record();
};

struct EngineUnloaded {
    std::string status = "unloaded";

    static const http::Record<EngineUnloaded>& record();
};

// One piece of advice of the health report.
struct WarningEntry : Warning {
    static const http::Record<WarningEntry>& record();
};

struct QueueReport {
    std::int64_t length = 0;
    bool busy = false;
    std::int64_t max = 0;

    static const http::Record<QueueReport>& record();
};

struct JobStats {
    std::int64_t completed = 0;
    std::int64_t failed = 0;

    static const http::Record<JobStats>& record();
};

struct SizeLimits {
    std::int64_t min = MIN_SIDE;
    std::int64_t max = MAX_SIDE;
    std::int64_t multiple_of = SIDE_MULTIPLE;

    static const http::Record<SizeLimits>& record();
};

struct Capabilities {
    bool generations = true;
    bool edits = false;
    bool async_jobs = true;
    std::int64_t max_n = MAX_N;
    std::int64_t max_reference_images = MAX_REFERENCE_IMAGES;
    SizeLimits size;
    std::vector<std::string> output_formats;
    std::vector<std::string> response_formats;

    static const http::Record<Capabilities>& record();
};

// Answer of GET /v1/health; `engine` is the engine's own description, `hardware` the probe's.
struct HealthReport {
    std::string status;
    std::string version;
    std::int64_t api_version = 0;
    std::int64_t uptime_seconds = 0;
    Json engine;
    std::optional<std::string> default_model;
    std::vector<std::string> models_installed;
    Json hardware;
    QueueReport queue;
    JobStats stats;
    bool setup_required = false;
    std::vector<WarningEntry> warnings;
    Capabilities capabilities;

    static const http::Record<HealthReport>& record();
};

// Where the set-up stands: an engine build installed, a model installed.
struct SetupSteps {
    bool engine = false;
    bool model = false;

    static const http::Record<SetupSteps>& record();
};

// An engine build of the set-up status, one for each build this platform can install.
struct SetupEngine {
    std::string id;
    std::string name;
    std::string description;
    std::int64_t approx_size_bytes = 0;
    bool installed = false;
    bool recommended = false;
    bool active = false;
    bool enough_disk = false;

    static const http::Record<SetupEngine>& record();
};

// A catalog model of the set-up status.
struct SetupModel {
    std::string id;
    std::string name;
    std::string description;
    std::int64_t size_bytes = 0;
    CatalogNumber recommended_memory_gb;
    bool installed = false;
    bool recommended = false;
    bool active = false;
    bool low_vram_mode = false;
    std::optional<CatalogNumber> min_memory_gb;
    bool gpu_too_small = false;
    bool supports_edit = false;
    std::int64_t max_reference_images = 0;
    bool enough_disk = false;

    static const http::Record<SetupModel>& record();
};

// The set-up task that runs, or ran last: the download of an engine build or of a model.
struct SetupTask {
    std::string kind;
    std::string target;
    std::string state;
    std::string phase;
    std::optional<std::string> file;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::optional<std::string> error;
    double started_at = 0;

    static const http::Record<SetupTask>& record();
};

// Answer of GET /v1/setup, and of the set-up choices and the cancel; `hardware` is the probe's.
// `gpu_memory_gb` and `disk_free_bytes` are null when unknown, `task` before the first task.
struct SetupStatus {
    bool ready = false;
    SetupSteps steps;
    Json hardware;
    std::optional<double> gpu_memory_gb;
    std::vector<SetupEngine> engines;
    std::vector<SetupModel> models;
    std::vector<WarningEntry> warnings;
    std::optional<std::int64_t> disk_free_bytes;
    std::optional<SetupTask> task;

    static const http::Record<SetupStatus>& record();
};

struct SetupEngineRequest {
    std::string backend;
    static const http::Record<SetupEngineRequest>& record();
};

struct SetupModelRequest {
    std::string model;
    static const http::Record<SetupModelRequest>& record();
};

}  // namespace image_server::api

namespace image_server::http::detail {

template <>
struct Codec<api::CatalogNumber> {
    static Schema schema() { return {.kind = Schema::Kind::number}; }
    static api::CatalogNumber read(const Json& j) { return {j.get<double>()}; }
    static Json write(const api::CatalogNumber& v) { return util::catalog_number(v.value); }
};

}  // namespace image_server::http::detail
