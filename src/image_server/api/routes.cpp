#include "image_server/api/routes.hpp"

#include "image_server/api/app_base.hpp"
#include "image_server/api/auth.hpp"
#include "image_server/api/route_constants.hpp"
#include "image_server/api/schemas.hpp"

namespace image_server::api {

namespace {

http::Router public_router(const RouteHandlers& h) {
    http::Router router;
    router.add("GET", "/healthz", "healthz", h.healthz).hide();
    router.add("GET", "/", "root", h.root).hide();
    router.add("GET", "/ui", "ui", h.ui).hide();
    return router;
}

http::Router v1_router(const RouteHandlers& h) {
    http::Router router("/v1", {require_api_key}, api_key_security());
    router.add("GET", "/health", "health", h.health);
    router.add("GET", "/models", "list_models", h.list_models)
        .query("all", {.kind = http::Schema::Kind::boolean}, false,
               "List every catalog model, installed or not");
    router.add("POST", "/models/{model_id}/load", "load_model", h.load_model);
    router.add("POST", "/engine/unload", "unload_engine", h.unload_engine);
    router.add_with_body<GenerationParams>("POST", "/images/generations", "create_image", h.create_image)
        .answer(ImagesResponse::record(), true);
    // The edit form is read by the handler itself: no body is declared.
    router.add("POST", "/images/edits", "edit_image", h.edit_image)
        .answer(ImagesResponse::record(), true)
        .limit(IMAGE_BODY_LIMIT);
    router.add_with_body<JobCreateRequest>("POST", "/jobs", "create_job", h.create_job)
        .success(202)
        .answer(JobResponse::record(), true)
        .limit(IMAGE_BODY_LIMIT);
    router.add("GET", "/jobs/{job_id}", "get_job", h.get_job)
        .answer(JobResponse::record(), true)
        .query("response_format", {.kind = http::Schema::Kind::text}, "url",
               "How result images are given: \"url\" or \"b64_json\"");
    router.add("POST", "/jobs/{job_id}/cancel", "cancel_job", h.cancel_job)
        .answer(JobResponse::record(), true);
    router.add("DELETE", "/jobs/{job_id}", "delete_job", h.delete_job);
    router.add("GET", "/setup", "setup_status", h.setup_status);
    router.add_with_body<SetupEngineRequest>("POST", "/setup/engine", "setup_engine", h.setup_engine);
    router.add_with_body<SetupModelRequest>("POST", "/setup/model", "setup_model", h.setup_model);
    router.add("POST", "/setup/cancel", "setup_cancel", h.setup_cancel);
    return router;
}

http::Router files_router(const RouteHandlers& h) {
    http::Router router("/v1");
    router.add("GET", "/files/{job_id}/{name}", "get_file", h.get_file).hide();
    return router;
}

}  // namespace

void include_routes(http::Application& app, const RouteHandlers& handlers) {
    app.include(public_router(handlers));
    app.include(v1_router(handlers));
    app.include(files_router(handlers));
}

}  // namespace image_server::api
