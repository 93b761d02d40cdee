// The HTTP surface: the three routers in their order, and the handlers they bind. The table is
// built once per application and never changes afterwards.
#pragma once

#include <functional>
#include <memory>

#include "image_server/async/task.hpp"
#include "image_server/catalog.hpp"
#include "image_server/http/app.hpp"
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

template <class Body>
using BodyHandler = std::function<async::Task<Response>(Request&, Body&)>;

// What each route calls: the handlers above. A test binds stand-ins to check the real table (its
// paths, order, key check, limits and declarations) without the services behind the handlers.
struct RouteHandlers {
    http::Handler healthz = api::healthz;
    http::Handler root = api::root;
    http::Handler ui = api::ui;
    http::Handler health = api::health;
    http::Handler list_models = api::list_models;
    http::Handler load_model = api::load_model;
    http::Handler unload_engine = api::unload_engine;
    BodyHandler<GenerationParams> create_image = api::create_image;
    http::Handler edit_image = api::edit_image;
    BodyHandler<JobCreateRequest> create_job = api::create_job;
    http::Handler get_job = api::get_job;
    http::Handler cancel_job = api::cancel_job;
    http::Handler delete_job = api::delete_job;
    http::Handler setup_status = api::setup_status;
    BodyHandler<SetupEngineRequest> setup_engine = api::setup_engine;
    BodyHandler<SetupModelRequest> setup_model = api::setup_model;
    http::Handler setup_cancel = api::setup_cancel;
    http::Handler get_file = api::get_file;
};

// The three routers, in this order, on `app`:
// - no prefix, no key: GET /healthz, GET /, GET /ui (none in the API description);
// - "/v1" with the API key check: health, models, model load, engine unload, images, jobs,
//   set-up;
// - "/v1" without the key: GET /v1/files/{job_id}/{name} ("get_file", not in the description).
void include_routes(http::Application& app, const RouteHandlers& handlers = {});

// Shared by the handlers.
// The model a request names: the default for none or an alias, else an installed profile by
// its exact id. ApiError 503 "no_model_installed", 400 "model_not_installed" or
// "model_not_found" (param "model").
ModelProfile resolve_model(const Services& svc, const std::optional<std::string>& model);
// The model object of the model list.
Json model_entry(const Services& svc, const ModelProfile& profile, bool installed);

}  // namespace image_server::api
