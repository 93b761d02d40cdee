// The OpenAI-compatible image endpoints, the request pipeline that turns a request into a
// queued job, the synchronous wait, and the asynchronous job routes.
#include <fcntl.h>

#include <cmath>

#include "image_server/api/app.hpp"
#include "image_server/api/errors.hpp"
#include "image_server/api/images.hpp"
#include "image_server/api/request_rules.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/async/blocking.hpp"
#include "image_server/async/event.hpp"
#include "image_server/async/semaphore.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/jobs/job_manager.hpp"
#include "image_server/platform/file_io.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"

namespace image_server::api {

namespace fs = std::filesystem;

namespace {

// wait_sync wakes at this interval to check the client, so a disconnect is noticed about one
// second after it happens.
constexpr Seconds CLIENT_CHECK_INTERVAL{1.0};
constexpr Seconds DELETE_WAIT{30.0};

// Four secure random bytes are read big-endian into 32 bits, then the top bit is cleared: bytes FF
// FF FF FF give 2147483647. The seed therefore lies in 0..2^31-1 and is never -1, the value that
// asks for a random seed.
std::int64_t random_seed() {
    std::string bytes = util::secure_random_bytes(4);
    std::uint32_t value = 0;
    for (unsigned char b : bytes) value = (value << 8) | b;
    return static_cast<std::int64_t>(value & 0x7fffffffu);
}

JobManager& job_manager(const Services& svc) {
    std::shared_ptr<JobManager> jobs = svc.jobs();
    // The lookups in job_response and get_job_of read svc.jobs() themselves and treat a missing
    // manager as no jobs; this helper instead throws.
    if (!jobs) throw RuntimeError("The job manager is not running");
    return *jobs;
}

// Turns a checked request and its normalised reference images into a queued job, refusing in
// this order: engine, model, edit support, number of references, size, a full queue. Every
// refusal is an ApiError, and after one no job exists. The endpoints call it only after every
// upload has been normalised, so that an image's own refusal comes first. Runs without a pause
// from the checks to the queue, so no other submission comes in between.
JobPtr submit(const Services& svc, const GenerationParams& params,
              const std::vector<NormalizedImage>& refs) {
    if (!svc.engine_installed())
        throw ApiError(503, engine::NoEngine::SETUP_REQUIRED_MESSAGE, "setup_required");
    ModelProfile profile = resolve_model(svc, params);
    // Without references, edit support is not checked at all.
    if (!refs.empty() && !profile.supports_edit)
        throw ApiError(400,
                       profile.name +
                           " makes images from text only and can't use reference images. Remove "
                           "them, or pick an editing model such as FLUX.2 [klein] or Qwen Image "
                           "Edit.",
                       "edit_not_supported", "model");
    // A negative max_reference_images is treated as 0, so any reference is refused; a profile
    // allowing 4 refuses 5 references with "too_many_images".
    if (refs.size() > static_cast<std::size_t>(std::max(profile.max_reference_images, 0)))
        throw ApiError(400,
                       profile.name + " supports at most " +
                           std::to_string(profile.max_reference_images) + " reference images",
                       "too_many_images", "images");
    // The sizes are those of the normalised images, already fitted within MAX_SIDE, so an
    // automatic size takes its shape from the first reference as normalised.
    std::vector<std::pair<int, int>> sizes;
    for (const NormalizedImage& r : refs) sizes.emplace_back(r.width, r.height);
    // This can throw 400 "invalid_size" before anything is queued.
    auto [width, height] = resolve_size(params.size_choice, sizes, profile);

    engine::GenerationRequest request;
    request.prompt = params.prompt;
    request.negative_prompt = params.negative_prompt;
    request.width = width;
    request.height = height;
    request.steps = params.steps ? static_cast<int>(*params.steps) : profile.defaults.steps;
    request.cfg_scale = params.guidance_scale.value_or(profile.defaults.cfg_scale);
    // A missing seed or -1 draws a fresh random seed; any other value is passed to the engine as
    // given.
    request.seed = !params.seed || *params.seed == -1 ? random_seed() : *params.seed;
    request.n = static_cast<int>(params.n);
    request.sampler = params.sampler;
    for (const NormalizedImage& r : refs) request.reference_images.push_back(r.png);
    // The parse result is dereferenced unchecked, so params.output_format must already be a name
    // that parse_output_format accepts.
    request.output_format = *engine::parse_output_format(params.output_format);
    request.output_compression = static_cast<int>(params.output_compression);
    try {
        // The job kind is "edit" whenever at least one reference image is present.
        return job_manager(svc).submit(refs.empty() ? "generation" : "edit", profile,
                                       std::move(request));
    } catch (const QueueFullError& e) {
        // A full queue becomes a 429 carrying the queue's own message.
        throw ApiError(429, e.what(), "queue_full");
    }
}

// The request's `count` reference images, normalised in order by `normalize_one(index)` on
// worker threads, while no more than CONCURRENT_NORMALIZATIONS uploads are normalised across the
// server. The first refusal ends the request; later images are not looked at.
async::Task<std::vector<NormalizedImage>> normalize_all(
    Request& request, std::size_t count, const std::function<NormalizedImage(std::size_t)>& normalize_one) {
    // The semaphore comes from the request's context and is shared by all requests, which caps
    // decodes server-wide rather than per request.
    async::AsyncSemaphore& normalizations = context(request).normalizations();
    std::vector<NormalizedImage> refs;
    for (std::size_t index = 0; index < count; ++index) {
        // The permit is released when it goes out of scope at the end of each iteration, so one
        // request holds at most one permit at a time and normalises its images one after another.
        async::AsyncSemaphore::Permit permit = co_await normalizations.acquire();
        // `index` is captured by reference; this holds because the blocking call is awaited before
        // the loop advances. A refusal thrown by normalize_one propagates out of the await and
        // ends the loop.
        refs.push_back(co_await async::run_blocking([&] { return normalize_one(index); }));
    }
    co_return refs;
}

// Holds the request open until the job ends; a client that has gone away cancels its job.
async::Task<void> wait_sync(const Request& request, const Services& svc, JobPtr job) {
    while (!job->finished()) {
        // True means the job's done event was set, and the loop re-checks finished(); false means
        // the interval passed, so the client is checked.
        bool done = co_await job->done_event.wait_for(CLIENT_CHECK_INTERVAL);
        if (done) continue;
        if (request.client_disconnected()) {
            // The job is cancelled before the error is thrown, so the queued or running work stops
            // even though no answer can reach the client.
            job_manager(svc).cancel(job);
            const char* cancelled = job_error_code(JobErrorCode::cancelled);
            throw ApiError(failure_status(cancelled), "Client disconnected", cancelled);
        }
    }
    if (job->status != JobStatus::succeeded) {
        // A failed job with no error code maps "" to 500 and, without a message, to "Generation
        // failed".
        std::string code = job->error_code.value_or("");
        throw ApiError(failure_status(code), job->error_message.value_or("Generation failed"),
                       code);
    }
}

// floor rounds down rather than toward zero, so 1699.9 gives 1699 and -0.5 gives -1.
std::int64_t whole_seconds(double t) { return static_cast<std::int64_t>(std::floor(t)); }

// The files of `paths` in base64, read and encoded on a worker thread.
async::Task<std::vector<std::string>> base64_files(std::vector<fs::path> paths) {
    // `paths` is captured by reference and lives in the coroutine frame until the awaited call
    // returns. Each file is read whole on the worker thread, so large results never block the
    // event loop.
    co_return co_await async::run_blocking([&paths] {
        std::vector<std::string> encoded;
        for (const fs::path& path : paths) {
            platform::File file(path, O_RDONLY);
            encoded.push_back(util::base64_encode(file.read_all()));
        }
        return encoded;
    });
}

// The images response of a succeeded job: its images as URLs of the file route, or themselves
// in base64.
async::Task<ImagesResponse> images_response(const Request& request, const Job& job,
                                            const std::string& response_format) {
    // Any format other than "url" returns base64; create_image and edit_image pass the request's
    // format on as it is.
    const bool urls = response_format == "url";
    std::vector<std::string> encoded;
    if (!urls) encoded = co_await base64_files(job.images);
    ImagesResponse out;
    for (std::size_t i = 0; i < job.images.size(); ++i) {
        ImageData image;
        if (urls)
            image.url = request.url_for("get_file", {{"job_id", job.id},
                                                     {"name", job.images[i].filename().string()}});
        else
            image.b64_json = std::move(encoded.at(i));
        out.data.push_back(std::move(image));
    }
    // A job with no finish time reports the current wall time as "created".
    out.created = whole_seconds(job.finished_at.value_or(wall_time()));
    out.model = job.model.id;
    out.output_format = engine::to_string(job.request.output_format);
    out.size = std::to_string(job.request.width) + "x" + std::to_string(job.request.height);
    out.seed = job.request.seed;
    // A job that never started counts as starting at its creation, giving 0 queue seconds; without
    // a finish time, generation_seconds is also 0. Both are rounded half-even to milliseconds.
    double started = job.started_at.value_or(job.created_at);
    out.usage.seed = job.request.seed;
    out.usage.width = job.request.width;
    out.usage.height = job.request.height;
    out.usage.steps = job.request.steps;
    out.usage.guidance_scale = job.request.cfg_scale;
    out.usage.queue_seconds = util::round_half_even(started - job.created_at, 3);
    out.usage.generation_seconds =
        util::round_half_even(job.finished_at.value_or(started) - started, 3);
    co_return out;
}

async::Task<JobResponse> job_response(const Request& request, const Services& svc, const JobPtr& shared,
                         const std::string& response_format = "url") {
    const Job& job = *shared;
    JobResponse out;
    out.id = job.id;
    out.kind = job.kind;
    out.status = to_string(job.status);
    out.model = job.model.id;
    out.created = whole_seconds(job.created_at);
    if (job.started_at) out.started = whole_seconds(*job.started_at);
    if (job.finished_at) out.finished = whole_seconds(*job.finished_at);
    std::shared_ptr<JobManager> jobs = svc.jobs();
    // A missing job manager reports queue position 0 instead of failing the lookup.
    out.queue_position = jobs ? jobs->queue_position(shared) : 0;
    out.progress.step = job.progress_step;
    out.progress.total = job.progress_total;
    // An empty error code counts as none, so no error object is attached.
    if (job.error_code && !job.error_code->empty())
        out.error = JobError{*job.error_code, job.error_message};
    // Images are read, and for base64 encoded, only when the job has succeeded.
    if (job.status == JobStatus::succeeded) out.result = co_await images_response(request, job, response_format);
    co_return out;
}

JobPtr get_job_of(const Services& svc, const std::string& job_id) {
    std::shared_ptr<JobManager> jobs = svc.jobs();
    JobPtr job = jobs ? jobs->get(job_id) : nullptr;
    // The id is passed through util::echoed before it goes into the message.
    if (!job) throw ApiError(404, "No job '" + util::echoed(job_id) + "' (it may have expired)", "job_not_found");
    return job;
}

}  // namespace

async::Task<ImagesResponse> create_image(Request& request, GenerationParams& params) {
    Services& svc = services(request);
    // No reference images are taken here, so this always submits a "generation" job.
    JobPtr job = submit(svc, params, {});
    co_await wait_sync(request, svc, job);
    co_return co_await images_response(request, *job, params.response_format);
}

async::Task<ImagesResponse> edit_image(Request& request, EditForm& form) {
    Services& svc = services(request);
    // Each upload is named "image[i]" in its refusals, the form's field name, while JSON bodies
    // use "images.i".
    std::vector<NormalizedImage> refs = co_await normalize_all(request, form.images.size(), [&](std::size_t i) {
        return normalize_image(form.images[i].value(), "image[" + std::to_string(i) + "]");
    });
    JobPtr job = submit(svc, form.params, refs);
    co_await wait_sync(request, svc, job);
    co_return co_await images_response(request, *job, form.params.response_format);
}

async::Task<JobResponse> create_job(Request& request, JobCreateRequest& body) {
    Services& svc = services(request);
    std::vector<NormalizedImage> refs = co_await normalize_all(request, body.images.size(), [&](std::size_t i) {
        std::string raw;
        {
            // The text is let go (here, on the worker) once decoded: nothing reads it again.
            const std::string text = std::move(body.images[i]);
            raw = decode_b64_image(text, static_cast<int>(i));
        }
        // The param "images.i" matches the "images.{index}" that decode_b64_image uses for its
        // base64 refusals.
        return normalize_image(raw, "images." + std::to_string(i));
    });
    // Normalising comes before submit, so an unreadable image is refused before any engine, model
    // or queue check.
    JobPtr job = submit(svc, body, refs);
    // No wait here: the answer is the job's state at once, normally queued.
    co_return co_await job_response(request, svc, job);
}

async::Task<JobResponse> get_job(Request& request) {
    // The format is checked before the lookup, so a bad format gets 400 even for a job id that
    // does not exist.
    const std::string format = request.param("response_format").get<std::string>();
    if (format != "url" && format != "b64_json")
        throw ApiError(400, "response_format must be 'url' or 'b64_json'", "invalid_parameter",
                       "response_format");
    Services& svc = services(request);
    JobPtr job = get_job_of(svc, request.path_param("job_id"));
    co_return co_await job_response(request, svc, job, format);
}

async::Task<JobResponse> cancel_job(Request& request) {
    Services& svc = services(request);
    JobPtr job = get_job_of(svc, request.path_param("job_id"));
    // Cancelling comes first and the answer is built afterwards, so it reflects the state after
    // the cancel.
    job_manager(svc).cancel(job);
    co_return co_await job_response(request, svc, job);
}

async::Task<JobDeleted> delete_job(Request& request) {
    Services& svc = services(request);
    JobPtr job = get_job_of(svc, request.path_param("job_id"));
    job_manager(svc).cancel(job);
    // Only a job that is running at this point is waited for; the wait ends once its done event is
    // set.
    if (job->status == JobStatus::running) {
        bool ended = co_await job->done_event.wait_for(DELETE_WAIT);
        // This is the 500 that the delete route declares for a job that did not end in time; the
        // job is then neither removed nor its files deleted.
        if (!ended) throw TimeoutError("Job " + job->id + " did not end within 30s of its deletion");
    }
    job_manager(svc).remove(job->id);
    std::error_code ignored;
    // Failures are ignored, so a job with no output folder, or one that is already gone, still
    // deletes cleanly.
    fs::remove_all(svc.paths.outputs() / job->id, ignored);
    co_return JobDeleted{.id = job->id};
}

}  // namespace image_server::api
