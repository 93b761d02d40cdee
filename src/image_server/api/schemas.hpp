// The wire records of the API and the request limits they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_server/http/validation.hpp"

namespace image_server::api {

inline constexpr std::int64_t MAX_N = 4;
inline constexpr std::int64_t MIN_SIDE = 256;
inline constexpr std::int64_t MAX_SIDE = 2048;
inline constexpr std::int64_t SIDE_MULTIPLE = 16;
inline constexpr std::int64_t MAX_REFERENCE_IMAGES = 4;

const http::Choices& response_format_choices();  // "ResponseFormat": "b64_json", "url"
const http::Choices& output_format_choices();    // "OutputFormat": "png", "jpeg", "webp"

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

    static const http::Record<GenerationParams>& record();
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

struct SetupEngineRequest {
    std::string backend;
    static const http::Record<SetupEngineRequest>& record();
};

struct SetupModelRequest {
    std::string model;
    static const http::Record<SetupModelRequest>& record();
};

}  // namespace image_server::api
