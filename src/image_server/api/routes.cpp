#include "image_server/api/routes.hpp"

#include "image_server/api/auth.hpp"
#include "image_server/api/route_constants.hpp"
#include "image_server/api/schemas.hpp"

namespace image_server::api {

http::Router public_router() {
    http::Router router;
    router.add("GET", "/healthz", "healthz", healthz).hide();
    router.add("GET", "/", "root", root).hide();
    router.add("GET", "/ui", "ui", ui).hide();
    return router;
}

http::Router v1_router() {
    http::Router router = keyed_router("/v1");
    router.add("GET", "/health", "health", health);
    router.add("GET", "/models", "list_models", list_models)
        .query("all", {.kind = http::Schema::Kind::boolean}, false,
               "List every catalog model, installed or not");
    router.add("POST", "/models/{model_id}/load", "load_model", load_model);
    router.add("POST", "/engine/unload", "unload_engine", unload_engine);
    router.add_with_body<GenerationParams>("POST", "/images/generations", "create_image", create_image)
        .answer(ImagesResponse::record(), true);
    // The edit form is read by the handler itself: no body is declared.
    router.add("POST", "/images/edits", "edit_image", edit_image)
        .answer(ImagesResponse::record(), true)
        .limit(IMAGE_BODY_LIMIT);
    router.add_with_body<JobCreateRequest>("POST", "/jobs", "create_job", create_job)
        .success(202)
        .answer(JobResponse::record(), true)
        .limit(IMAGE_BODY_LIMIT);
    router.add("GET", "/jobs/{job_id}", "get_job", get_job)
        .answer(JobResponse::record(), true)
        .query("response_format", {.kind = http::Schema::Kind::text}, "url",
               "How result images are given: \"url\" or \"b64_json\"");
    router.add("POST", "/jobs/{job_id}/cancel", "cancel_job", cancel_job)
        .answer(JobResponse::record(), true);
    router.add("DELETE", "/jobs/{job_id}", "delete_job", delete_job);
    router.add("GET", "/setup", "setup_status", setup_status);
    router.add_with_body<SetupEngineRequest>("POST", "/setup/engine", "setup_engine", setup_engine);
    router.add_with_body<SetupModelRequest>("POST", "/setup/model", "setup_model", setup_model);
    router.add("POST", "/setup/cancel", "setup_cancel", setup_cancel);
    return router;
}

http::Router files_router() {
    http::Router router("/v1");
    router.add("GET", "/files/{job_id}/{name}", "get_file", get_file).hide();
    return router;
}

}  // namespace image_server::api
