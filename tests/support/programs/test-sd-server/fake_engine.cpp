/*
 * Plays the engine's HTTP job API for tests. handle routes capabilities, submission, status and
 * cancel requests, and records each one. Jobs go into a map and a FIFO queue under mutex_. One
 * worker thread, started in the constructor and joined in the destructor, takes the front job once
 * its 202 answer is out. It plays the scenario's progress output, failures or crashes, and stores
 * small generated images. The scenario sets readiness, rejection, loss, expiry and cancel
 * behaviour, and submissions numbered below spare_jobs skip most injected faults.
 */
#include "fake_engine.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <vips/vips8>

#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"
#include "test_png.hpp"

namespace test_engine {

namespace {

using image_server::Json;
using test_support::HttpConnection;
using test_support::HttpRequest;

// Whatever follows this prefix is a job id, optionally followed by "/cancel".
constexpr const char* JOBS_PATH = "/sdcpp/v1/jobs/";
// Generated images are scaled down so that their longer side is at most this, whatever size was
// asked for.
constexpr int MAX_IMAGE_SIDE = 64;

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void answer(HttpConnection& conn, int status, const Json& body) {
    conn.respond_json(status, image_server::util::dump_compact(body));
}

void answer_error(HttpConnection& conn, int status, const std::string& message) {
    answer(conn, status, Json{{"error", message}});
}

// Reads an integer member; false when it is present but not an integer.
bool int_member(const Json& obj, const char* key, long long& out) {
    // An absent or null member leaves the caller's default in `out`.
    if (!obj.contains(key) || obj[key].is_null()) return true;
    if (!obj[key].is_number_integer()) return false;
    out = obj[key].get<long long>();
    return true;
}

// The image in the job's output format: "png" as made, "jpeg" and "webp" encoded at the job's
// compression setting as their quality.
std::string encode(const std::string& png, const std::string& format, int compression) {
    if (format == "png") return png;
    vips::VImage image = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    void* data = nullptr;
    size_t size = 0;
    // The compression setting is used as the saver's quality, clamped to 1..100, so a compression
    // of 0 becomes quality 1.
    image.write_to_buffer(format == "jpeg" ? ".jpg" : ".webp", &data, &size,
                          vips::VImage::option()->set("Q", std::clamp(compression, 1, 100)));
    std::string out(static_cast<const char*>(data), size);
    g_free(data);
    return out;
}

// One line serves both the failing-job and the crashing out-of-memory cases.
std::string OOM_LINE =
    "[ERROR] test-sd-server - ggml_backend_alloc_buffer: allocating 4096.00 MiB on device 0: "
    "cudaMalloc failed: out of memory";

}  // namespace

FakeEngine::FakeEngine(EngineSetup setup, const Recorder& recorder)
    : setup_(std::move(setup)), recorder_(recorder) {
    // A random 8-hex-digit prefix goes into every job id, so ids from one process are not repeated
    // by the next.
    std::random_device rd;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08x", static_cast<unsigned>(rd()));
    id_prefix_ = prefix;
    worker_ = std::thread([this] { worker(); });
}

FakeEngine::~FakeEngine() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the worker's wait predicate cannot miss it between checking and
        // sleeping.
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void FakeEngine::handle(const HttpRequest& request, HttpConnection& conn) {
    // The query string is dropped before recording and routing.
    std::string path = request.target.substr(0, request.target.find('?'));
    recorder_.append(Json{{"event", "request"},
                          {"method", request.method},
                          {"path", path},
                          {"body", request.body}});
    if (path == "/sdcpp/v1/capabilities") {
        if (request.method != "GET") return answer_error(conn, 405, "method not allowed");
        return capabilities(conn);
    }
    if (path == "/sdcpp/v1/img_gen") {
        if (request.method != "POST") return answer_error(conn, 405, "method not allowed");
        return submit(request, conn);
    }
    if (image_server::util::starts_with(path, JOBS_PATH)) {
        // `rest` is the job id, or the id plus "/cancel":
        // "/sdcpp/v1/jobs/job_1a2b3c4d_00000004/cancel" cancels job_1a2b3c4d_00000004.
        std::string rest = path.substr(std::string(JOBS_PATH).size());
        const std::string suffix = "/cancel";
        if (image_server::util::ends_with(rest, suffix)) {
            if (request.method != "POST") return answer_error(conn, 405, "method not allowed");
            return cancel(rest.substr(0, rest.size() - suffix.size()), conn);
        }
        if (request.method != "GET") return answer_error(conn, 405, "method not allowed");
        return status(rest, conn);
    }
    answer_error(conn, 404, "not found");
}

// Both the delay and the probe count must be met. Only capabilities calls count as probes, and
// each call made while probes_ is still short adds one and gets false. With ready_after_probes 2,
// the first two calls fail and the third succeeds once ready_after_s has passed. A probe counts
// even while the delay is still running.
bool FakeEngine::ready(bool count_probe) {
    const Scenario& s = setup_.scenario;
    if (s.never_ready) return false;
    std::chrono::duration<double> since = std::chrono::steady_clock::now() - setup_.started;
    bool early = since.count() < s.ready_after_s;
    std::lock_guard lock(mutex_);
    if (count_probe && probes_ < s.ready_after_probes) {
        ++probes_;
        return false;
    }
    return !early && probes_ >= s.ready_after_probes;
}

void FakeEngine::capabilities(HttpConnection& conn) {
    if (!ready(true)) return answer_error(conn, 503, "model is loading");
    answer(conn, 200,
           Json{{"model", setup_.model_name},
                {"backend", setup_.on_cpu ? "CPU" : "GPU"},
                {"output_formats", Json::array({"png", "jpeg", "webp"})},
                {"max_batch_count", 8},
                {"features", Json{{"cancel_queued", true}, {"cancel_generating", false}}}});
}

void FakeEngine::submit(const HttpRequest& request, HttpConnection& conn) {
    const Scenario& s = setup_.scenario;
    if (!ready(false)) return answer_error(conn, 503, "model is loading");
    long long number;
    {
        std::lock_guard lock(mutex_);
        // Every submission that passed readiness takes a number, including rejected and malformed
        // ones. That number decides whether the scenario spares the job.
        number = submissions_++;
    }
    if (s.crash_on_submit && number >= s.spare_jobs) {
        print_lines(s.crash_on_submit->lines);
        // _Exit ends the process at once, without destructors or exit handlers, so the client gets
        // no answer at all.
        std::_Exit(s.crash_on_submit->code);
    }
    if (s.reject_jobs && number >= s.spare_jobs)
        return conn.respond(s.reject_jobs->status, s.reject_jobs->body, "application/json");
    Json body;
    try {
        body = Json::parse(request.body);
    } catch (const Json::exception& e) {
        return answer_error(conn, 400, std::string("invalid JSON: ") + e.what());
    }
    if (!body.is_object()) return answer_error(conn, 400, "the request body must be a JSON object");
    if (!body.contains("prompt") || !body["prompt"].is_string())
        return answer_error(conn, 400, "prompt is required");
    auto job = std::make_shared<Job>();
    long long width = 512, height = 512, batch = 1, seed = -1, steps = setup_.default_steps;
    long long compression = 100;
    if (!int_member(body, "width", width) || !int_member(body, "height", height) ||
        !int_member(body, "batch_count", batch) || !int_member(body, "seed", seed) ||
        !int_member(body, "output_compression", compression))
        return answer_error(conn, 400,
                            "width, height, batch_count, seed and output_compression must be integers");
    // sample_steps is read only when sample_params is an object; any other sample_params is
    // ignored.
    if (body.contains("sample_params") && body["sample_params"].is_object() &&
        !int_member(body["sample_params"], "sample_steps", steps))
        return answer_error(conn, 400, "sample_steps must be an integer");
    if (width < 1 || height < 1 || width > 8192 || height > 8192)
        return answer_error(conn, 400, "width and height must be between 1 and 8192");
    if (batch < 1 || batch > 8) return answer_error(conn, 400, "batch_count must be between 1 and 8");
    if (steps < 1) return answer_error(conn, 400, "sample_steps must be positive");
    std::string format = body.value("output_format", std::string("png"));
    if (format != "png" && format != "jpeg" && format != "webp")
        return answer_error(conn, 400, "unsupported output_format");
    if (compression < 0 || compression > 100)
        return answer_error(conn, 400, "output_compression must be between 0 and 100");
    job->prompt = body["prompt"].get<std::string>();
    job->width = static_cast<int>(width);
    job->height = static_cast<int>(height);
    job->batch_count = static_cast<int>(batch);
    job->seed = seed;
    job->format = format;
    job->compression = static_cast<int>(compression);
    job->number = number;
    // A scenario's job_steps replaces the requested steps, but only after the request has been
    // validated.
    job->steps = s.job_steps ? *s.job_steps : static_cast<int>(steps);
    job->created = wall_seconds();
    {
        std::lock_guard lock(mutex_);
        char id[40];
        // With prefix 1a2b3c4d and counter 4, the id is "job_1a2b3c4d_00000004".
        std::snprintf(id, sizeof id, "job_%s_%08llx", id_prefix_.c_str(), next_job_++);
        job->id = id;
        jobs_[job->id] = job;
        // Queued in the order of submission, which the connections' threads may not keep
        // between their answers.
        queue_.push_back(job);
    }
    // As the real program does, the job is answered before it starts, so a job that crashes
    // the program at once still has its 202. Released even if the answer cannot be sent.
    struct Release {
        FakeEngine& engine;
        Job& job;
        // Runs when submit returns, even if answer throws, so the worker never waits forever on a
        // front job whose answer failed.
        ~Release() {
            {
                std::lock_guard lock(engine.mutex_);
                job.answered = true;
            }
            engine.wake_.notify_all();
        }
    } release{*this, *job};
    answer(conn, 202, Json{{"id", job->id}, {"status", "queued"}});
}

// The caller holds mutex_. A finished job older than job_ttl_s is erased on lookup and its id
// remembered, so that id then gets 410 instead of 404. On any miss this answers the connection
// itself and returns null, so callers just return.
std::shared_ptr<FakeEngine::Job> FakeEngine::find_locked(const std::string& id, HttpConnection& conn) {
    auto it = jobs_.find(id);
    if (it != jobs_.end()) {
        const Job& job = *it->second;
        bool done = job.status == "completed" || job.status == "failed" || job.status == "cancelled";
        std::chrono::duration<double> age = std::chrono::steady_clock::now() - job.finished_at;
        if (!done || age.count() <= setup_.scenario.job_ttl_s) return it->second;
        jobs_.erase(it);
        expired_.insert(id);
    }
    if (expired_.count(id)) {
        answer_error(conn, 410, "job expired");
    } else {
        answer_error(conn, 404, "job not found");
    }
    return nullptr;
}

void FakeEngine::status(const std::string& id, HttpConnection& conn) {
    Json record;
    {
        std::lock_guard lock(mutex_);
        auto job = find_locked(id, conn);
        if (!job) return;
        // Lost jobs stay in the map, so cancel still finds them while status answers 404.
        if (setup_.scenario.lose_jobs && job->number >= setup_.scenario.spare_jobs)
            return answer_error(conn, 404, "job not found");
        record["id"] = job->id;
        record["status"] = job->status;
        record["created"] = static_cast<long long>(job->created);
        // Times are sent as whole seconds; a zero time means the step has not happened yet and is
        // sent as null.
        record["started"] = job->started > 0 ? Json(static_cast<long long>(job->started)) : Json();
        record["completed"] = job->finished > 0 ? Json(static_cast<long long>(job->finished)) : Json();
        if (job->status == "completed") {
            Json images = Json::array();
            for (const auto& image : job->images)
                images.push_back(Json{{"index", image.index}, {"b64_json", image.b64}});
            record["result"] = Json{{"output_format", job->format}, {"images", std::move(images)}};
        } else {
            record["result"] = nullptr;
        }
        record["error"] = job->status == "failed" ? Json{{"message", job->error}} : Json();
    }
    // The record was copied under the lock, so the answer is sent without holding it.
    answer(conn, 200, record);
}

void FakeEngine::cancel(const std::string& id, HttpConnection& conn) {
    // The policy "refuse" answers refuse_status for any job found. "accept" also flags generating
    // jobs and reports finished ones by their status. Any other policy cancels only queued jobs
    // and answers 409 otherwise.
    const std::string& policy = setup_.scenario.cancel_policy;
    std::string result;
    {
        std::lock_guard lock(mutex_);
        auto job = find_locked(id, conn);
        if (!job) return;
        if (policy == "refuse") {
            return answer_error(conn, setup_.scenario.refuse_status, "cancel refused");
        }
        if (job->status == "queued") {
            // Taken out of the queue so the worker never runs it; the job stays in the map for
            // status.
            std::erase(queue_, job);
            finish(job, "cancelled", "");
            result = "cancelled";
        } else if (job->status == "generating") {
            if (policy != "accept")
                return answer_error(conn, 409, "job is generating and cannot be cancelled");
            // The worker checks this flag between steps, so the job reads "generating" until that
            // check ends it.
            job->cancel_requested = true;
            result = "cancelling";
        } else {
            if (policy != "accept") return answer_error(conn, 409, "job has already finished");
            result = job->status;
        }
    }
    answer(conn, 200, Json{{"id", id}, {"status", result}});
}

// The caller holds mutex_. finished_at starts the expiry clock that find_locked checks.
void FakeEngine::finish(const std::shared_ptr<Job>& job, const std::string& status,
                        const std::string& error) {
    job->status = status;
    job->error = error;
    job->finished = wall_seconds();
    job->finished_at = std::chrono::steady_clock::now();
    recorder_.append(Json{{"event", "job"},
                          {"id", job->id},
                          {"prompt", job->prompt},
                          {"status", status},
                          {"created", job->created},
                          {"started", job->started},
                          {"finished", job->finished}});
}

void FakeEngine::worker() {
    while (true) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            // The wait is on the front job only, so a later job whose answer went out first still
            // waits behind an earlier unanswered one, keeping submission order.
            wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && queue_.front()->answered); });
            // Stopping wins over queued jobs, which are left unrun.
            if (stopping_) return;
            job = queue_.front();
            queue_.pop_front();
            // Marked under the lock so no status read sees a dequeued job still as queued.
            job->status = "generating";
            job->started = wall_seconds();
        }
        // Runs outside the lock so that status and cancel requests are served during its sleeps.
        run(job);
    }
}

void FakeEngine::run(const std::shared_ptr<Job>& job) {
    const Scenario& s = setup_.scenario;
    auto fail = [&](const std::vector<std::string>& lines, const std::string& message) {
        // Ends the open progress-bar line before the failure lines.
        write_out("\n");
        print_lines(lines);
        error("generate_image failed");
        std::lock_guard lock(mutex_);
        finish(job, "failed", message);
    };
    info("generate request: " + std::to_string(job->width) + "x" + std::to_string(job->height) +
         ", " + std::to_string(job->batch_count) + " image(s), " + std::to_string(job->steps) +
         " steps");
    // Read and written only by the worker thread, so no lock is needed.
    if (first_job_) {
        // The weights reach the device on the first job; its bars match the progress pattern too.
        first_job_ = false;
        info("loading tensors");
        for (int done : {229, 458, 686}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.step_delay_ms));
            progress_bar(done, 686, "3.24GB/s");
        }
        write_out("\n");
        info("loading tensors completed, taking 0.21s");
    }
    const JobFailure generic;
    // The spared jobs (the warm-up first) run as if nothing were wrong.
    const bool spared = job->number < s.spare_jobs;
    const std::string oom = spared ? "" : s.oom;
    const std::optional<JobFailure>& job_fails = spared ? std::nullopt : s.job_fails;
    const std::optional<Crash>& crash_during_job = spared ? std::nullopt : s.crash_during_job;
    int steps_done = 0;
    for (int image = 0; image < job->batch_count; ++image) {
        info("sampling image " + std::to_string(image + 1) + "/" + std::to_string(job->batch_count));
        // The fault checks run before each step's sleep, and steps_done counts across the whole
        // batch. With after_steps 3 and 2 steps per image, the job fails at the second step of
        // image 2.
        for (int step = 1; step <= job->steps; ++step) {
            if (s.warmup_fails_unless_cpu && !setup_.on_cpu)
                return fail({"[ERROR] test-sd-server - ggml_vulkan: device lost while computing the graph"},
                            generic.message);
            if (oom == "job") return fail({OOM_LINE}, generic.message);
            if (oom == "crash") {
                write_out("\n");
                print_lines({OOM_LINE, "GGML_ASSERT(buffer) failed"});
                std::_Exit(1);
            }
            if (job_fails && steps_done >= job_fails->after_steps)
                return fail(job_fails->lines, job_fails->message);
            if (crash_during_job && steps_done >= crash_during_job->after_steps) {
                write_out("\n");
                print_lines(crash_during_job->lines);
                std::_Exit(crash_during_job->code);
            }
            {
                std::lock_guard lock(mutex_);
                // Cancellation is checked after the fault checks, so an injected fault wins over a
                // pending cancel. A cancel flagged during the last step's sleep leaves the job to
                // complete.
                if (job->cancel_requested) {
                    write_out("\n");
                    info("job cancelled");
                    finish(job, "cancelled", "");
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(s.step_delay_ms));
            progress_bar(step, job->steps, "1.25s/it");
            ++steps_done;
        }
        write_out("\n");
        info("sampling completed");
    }
    int side = std::max(job->width, job->height);
    int w = job->width, h = job->height;
    // Scaling keeps the aspect ratio with integer division and a minimum of 1: 1024x512 becomes
    // 64x32, and 8192x1 becomes 64x1.
    if (side > MAX_IMAGE_SIDE) {
        w = std::max(1, job->width * MAX_IMAGE_SIDE / side);
        h = std::max(1, job->height * MAX_IMAGE_SIDE / side);
    }
    std::vector<Image> images;
    for (int i = 0; i < job->batch_count; ++i) {
        // Image i of a batch uses seed + i, so images in a batch differ and the same seed gives
        // the same images again.
        auto png = test_support::make_png(w, h, static_cast<std::uint32_t>(job->seed + i));
        images.push_back({i, image_server::util::base64_encode(encode(png, job->format, job->compression))});
    }
    // Each image keeps its index, so the indexes then arrive in descending order.
    if (s.images_out_of_order) std::reverse(images.begin(), images.end());
    info("decode_first_stage completed");
    // The images are stored and the job is finished under one lock, so a status read never sees
    // "completed" without its images.
    std::lock_guard lock(mutex_);
    job->images = std::move(images);
    finish(job, "completed", "");
}

}  // namespace test_engine
