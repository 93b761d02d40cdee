// The HTTP surface: the three routers in their order, and the handlers they bind. The table is
// built once per application and never changes afterwards.
#pragma once

#include <memory>

#include "image_server/async/task.hpp"
#include "image_server/catalog.hpp"
#include "image_server/http/request.hpp"
#include "image_server/http/response.hpp"
#include "image_server/http/router.hpp"
#include "image_server/services.hpp"
#include "image_server/util/json.hpp"

namespace image_server::api {

struct GenerationParams;
struct JobCreateRequest;
struct SetupEngineRequest;
struct SetupModelRequest;

// No prefix, no key: GET /healthz, GET /, GET /ui (none in the API description).
http::Router public_router();
// "/v1" with the API key check: health, models, model load, engine unload, images, jobs, set-up.
http::Router v1_router();
// "/v1" without the key: GET /v1/files/{job_id}/{name} ("get_file", not in the description).
http::Router files_router();

using http::Request;
using http::Response;

// Status and discovery.
async::Task<Response> healthz(Request& request);
async::Task<Response> root(Request& request);
async::Task<Response> ui(Request& request);
async::Task<Response> health(Request& request);

// Models and the engine.
async::Task<Response> list_models(Request& request);
async::Task<Response> load_model(Request& request);
async::Task<Response> unload_engine(Request& request);

// Images and jobs.
async::Task<Response> create_image(Request& request, GenerationParams& params);
async::Task<Response> edit_image(Request& request);
async::Task<Response> create_job(Request& request, JobCreateRequest& body);
async::Task<Response> get_job(Request& request);
async::Task<Response> cancel_job(Request& request);
async::Task<Response> delete_job(Request& request);

// Set-up and files.
async::Task<Response> setup_status(Request& request);
async::Task<Response> setup_engine(Request& request, SetupEngineRequest& body);
async::Task<Response> setup_model(Request& request, SetupModelRequest& body);
async::Task<Response> setup_cancel(Request& request);
async::Task<Response> get_file(Request& request);

// Shared by the handlers.
// The model a request names: the default for none or an alias, else an installed profile by
// its exact id. ApiError 503 "no_model_installed", 400 "model_not_installed" or
// "model_not_found" (param "model").
ModelProfile resolve_model(const Services& svc, const std::optional<std::string>& model);
// The model object of the model list.
Json model_entry(const Services& svc, const ModelProfile& profile, bool installed);

}  // namespace image_server::api
