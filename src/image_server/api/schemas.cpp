#include "image_server/api/schemas.hpp"

namespace image_server::api {

namespace {
const http::Rule REQUIRED{.required = true};
}  // namespace

const http::Choices& response_format_choices() {
    static const http::Choices choices{"ResponseFormat", {"b64_json", "url"}};
    return choices;
}

const http::Choices& output_format_choices() {
    static const http::Choices choices{"OutputFormat", {"png", "jpeg", "webp"}};
    return choices;
}

const http::Record<GenerationParams>& GenerationParams::record() {
    using G = GenerationParams;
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

const http::Record<JobCreateRequest>& JobCreateRequest::record() {
    static const auto record =
        http::Record<JobCreateRequest>("JobCreateRequest")
            .extend(GenerationParams::record())
            .field("images", &JobCreateRequest::images,
                   {.max_length = MAX_REFERENCE_IMAGES,
                    .description = "Reference images (base64 or data URL). Non-empty makes this an edit."});
    return record;
}

const http::Record<ImageData>& ImageData::record() {
    static const auto record = http::Record<ImageData>("ImageData")
                                   .field("b64_json", &ImageData::b64_json)
                                   .field("url", &ImageData::url)
                                   .field("revised_prompt", &ImageData::revised_prompt);
    return record;
}

const http::Record<Usage>& Usage::record() {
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
    static const http::Choices object{"", {"image.job"}};
    static const http::Choices kinds{"", {"generation", "edit"}};
    static const http::Choices states{"", {"queued", "running", "succeeded", "failed", "cancelled"}};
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

const http::Record<SetupEngineRequest>& SetupEngineRequest::record() {
    static const auto record =
        http::Record<SetupEngineRequest>("SetupEngineRequest").field("backend", &SetupEngineRequest::backend, REQUIRED);
    return record;
}

const http::Record<SetupModelRequest>& SetupModelRequest::record() {
    static const auto record =
        http::Record<SetupModelRequest>("SetupModelRequest").field("model", &SetupModelRequest::model, REQUIRED);
    return record;
}

}  // namespace image_server::api
