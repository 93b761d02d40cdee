/*
 * Assembles the HTTP route table from the handlers in RouteHandlers. Refusal lists shared by
 * several routes are declared once and attached with refuses() on each route whose handler takes
 * that step, so a route's documented errors follow the steps its handler runs. Three routers are
 * built — public, keyed "/v1" and unkeyed "/v1" files — and include_routes adds them to the
 * application in that order. The failed-job refusals are derived from the JOB_ERRORS table, so a
 * new job error code shows up in the API description without an edit here.
 */
#include "image_server/api/routes.hpp"

#include <map>

#include "image_server/api/app_frame.hpp"
#include "image_server/api/auth.hpp"
#include "image_server/api/request_rules.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/util/text.hpp"

namespace image_server::api {

namespace {

// The error answers of the steps that several handlers share, each declared once here and
// listed on the routes whose handlers take that step.

// resolve_model
const http::Refusals MODEL_CHOICE{
    {400, "The model named is not installed, or not in the catalog."},
    {503, "No model is named and none is installed to take as the default."},
};

// decode_b64_image and normalize_image, for each reference image
const http::Refusals REFERENCE_IMAGES{
    {400, "A reference image is not valid base64, or not a readable image."},
    {413, "A reference image is larger than " + std::to_string(MAX_UPLOAD_BYTES / (1024 * 1024)) + " MB."},
};

// submit: the checks before a job is queued
http::Refusals submission() {
    // The entries follow the order in which submit checks: engine first, then the model, then
    // references and size, then the queue.
    http::Refusals out{{503, "No engine is installed yet."}};
    out.insert(out.end(), MODEL_CHOICE.begin(), MODEL_CHOICE.end());
    out.push_back({400, "The model cannot use reference images, or not that many; or the size is malformed "
                        "or out of range."});
    out.push_back({429, "The queue is full."});
    return out;
}

// wait_sync: a job that ended without success answers the status of its error code
http::Refusals failed_job() {
    // A std::map groups the codes by status in ascending order; two codes that share 503 give one
    // entry naming both, joined by " or ". Codes with status 500 are left out because the closing
    // generic 500 entry covers them.
    std::map<int, std::vector<std::string>> codes;
    for (const JobErrorInfo& row : JOB_ERRORS)
        if (row.status != 500) codes[row.status].push_back("\"" + std::string(row.code) + "\"");
    http::Refusals out;
    for (const auto& [status, names] : codes)
        out.push_back({status, "The job ended with the error " + util::join(names, " or ") + "."});
    out.push_back({500, "The job ended with another error."});
    return out;
}

// get_job_of
const http::Refusals JOB_LOOKUP{{404, "No job has that id (it may have expired)."}};

// setup_choice
http::Refusals setup_choice(const std::string& what) {
    // `what` is put into the sentence as written, giving for example "The model cannot be
    // installed here, ...".
    return {{400, "The " + what + " cannot be installed here, or the disk has too little space for it."},
            {409, "Another set-up task is running."}};
}

http::Router public_router(const RouteHandlers& h) {
    http::Router router;
    // hide() keeps these three paths out of the API description while they stay routable.
    router.add("GET", "/healthz", "healthz", h.healthz).hide();
    router.add("GET", "/", "root", h.root).hide();
    router.add("GET", "/ui", "ui", h.ui).hide();
    return router;
}

http::Router v1_router(const RouteHandlers& h) {
    // keyed_router puts the API key check on every route of this router.
    http::Router router = keyed_router("/v1");
    router.add<http::NoBody, HealthReport>("GET", "/health", "health", h.health);
    // Without "all", the query defaults to false, so only installed models are listed.
    router.add<http::NoBody, ModelList>("GET", "/models", "list_models", h.list_models)
        .query("all", {.kind = http::Schema::Kind::boolean}, false,
               "List every catalog model, installed or not");
    router.add<http::NoBody, ModelLoaded>("POST", "/models/{model_id}/load", "load_model", h.load_model)
        .refuses(MODEL_CHOICE)
        .refuses({{409, "A generation is running."}, {500, "The engine could not start."}});
    router.add<http::NoBody, EngineUnloaded>("POST", "/engine/unload", "unload_engine", h.unload_engine)
        .refuses({{409, "Jobs are running or queued."}});
    router.add<GenerationParams, ImagesResponse>("POST", "/images/generations", "create_image", h.create_image)
        .omit_nulls_in_answer()
        .refuses(submission())
        .refuses(failed_job());
    // The form carries the upload files, so its body limit is raised to IMAGE_BODY_LIMIT; form
    // errors come first, then image errors, then the submission and job-outcome errors.
    router.add<EditForm, ImagesResponse>("POST", "/images/edits", "edit_image", h.edit_image)
        .omit_nulls_in_answer()
        .limit(IMAGE_BODY_LIMIT)
        .refuses({{400, "The form is unreadable, has no image or too many, or a field does not fit."}})
        .refuses(REFERENCE_IMAGES)
        .refuses(submission())
        .refuses(failed_job());
    // Answers 202 because the job is only queued here; its outcome is fetched later through
    // get_job.
    router.add<JobCreateRequest, JobResponse>("POST", "/jobs", "create_job", h.create_job)
        .success(202)
        .omit_nulls_in_answer()
        .limit(IMAGE_BODY_LIMIT)
        .refuses(REFERENCE_IMAGES)
        .refuses(submission());
    // The query is declared as free text with default "url"; get_job itself refuses any value
    // other than "url" or "b64_json".
    router.add<http::NoBody, JobResponse>("GET", "/jobs/{job_id}", "get_job", h.get_job)
        .omit_nulls_in_answer()
        .query("response_format", {.kind = http::Schema::Kind::text}, "url",
               "How result images are given: \"url\" or \"b64_json\"")
        .refuses(JOB_LOOKUP);
    router.add<http::NoBody, JobResponse>("POST", "/jobs/{job_id}/cancel", "cancel_job", h.cancel_job)
        .omit_nulls_in_answer()
        .refuses(JOB_LOOKUP);
    router.add<http::NoBody, JobDeleted>("DELETE", "/jobs/{job_id}", "delete_job", h.delete_job)
        .refuses(JOB_LOOKUP)
        .refuses({{500, "The running job did not end within 30 s of its deletion."}});
    router.add<http::NoBody, SetupStatus>("GET", "/setup", "setup_status", h.setup_status);
    router.add<SetupEngineRequest, SetupStatus>("POST", "/setup/engine", "setup_engine", h.setup_engine)
        .refuses(setup_choice("engine build"));
    router.add<SetupModelRequest, SetupStatus>("POST", "/setup/model", "setup_model", h.setup_model)
        .refuses(setup_choice("model"));
    router.add<http::NoBody, SetupStatus>("POST", "/setup/cancel", "setup_cancel", h.setup_cancel);
    return router;
}

http::Router files_router(const RouteHandlers& h) {
    // A plain router with no key check, so the image URLs returned by the keyed routes can be
    // fetched without the key.
    http::Router router("/v1");
    router.add("GET", "/files/{job_id}/{name}", "get_file", h.get_file).hide();
    return router;
}

}  // namespace

void include_routes(http::Application& app, const RouteHandlers& handlers) {
    // Public routes are added first, then the keyed "/v1" routes, then the unkeyed file route.
    app.include(public_router(handlers));
    app.include(v1_router(handlers));
    app.include(files_router(handlers));
}

}  // namespace image_server::api
