// The HTTP surface: the three routers in their order, and the handlers they bind. The table is
// built once per application and never changes afterwards.
#pragma once

#include <functional>
#include <memory>

#include "image_server/api/schemas.hpp"
#include "image_server/async/task.hpp"
#include "image_server/http/app.hpp"
#include "image_server/http/request.hpp"
#include "image_server/http/response.hpp"
#include "image_server/http/router.hpp"
#include "image_server/setup/installer.hpp"
#include "image_server/setup/services.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/util/json.hpp"

namespace image_server::api {

using http::Request;
using http::Response;

// Status and discovery.
async::Task<Response> healthz(Request& request);
async::Task<Response> root(Request& request);
async::Task<Response> ui(Request& request);
async::Task<http::Rendered<HealthReport>> health(Request& request);

// Models and the engine.
async::Task<ModelList> list_models(Request& request);
async::Task<ModelLoaded> load_model(Request& request);
async::Task<EngineUnloaded> unload_engine(Request& request);

// Images and jobs.
async::Task<ImagesResponse> create_image(Request& request, GenerationParams& params);
async::Task<ImagesResponse> edit_image(Request& request, EditForm& form);
async::Task<JobResponse> create_job(Request& request, JobCreateRequest& body);
async::Task<JobResponse> get_job(Request& request);
async::Task<JobResponse> cancel_job(Request& request);
async::Task<JobDeleted> delete_job(Request& request);

// Set-up and files.
async::Task<SetupStatus> setup_status(Request& request);
async::Task<SetupStatus> setup_engine(Request& request, SetupEngineRequest& body);
async::Task<SetupStatus> setup_model(Request& request, SetupModelRequest& body);
async::Task<SetupStatus> setup_cancel(Request& request);
async::Task<Response> get_file(Request& request);

// A handler of a route without a body, and of one with a body, by what it answers.
template <class Answer = Response>
using Answering = std::function<async::Task<Answer>(Request&)>;
template <class Body, class Answer = Response>
using BodyAnswering = std::function<async::Task<Answer>(Request&, Body&)>;

// What each route calls: the handlers above. A test binds stand-ins to check the real table (its
// paths, order, key check, limits and declarations) without the services behind the handlers.
struct RouteHandlers {
    Answering<> healthz = api::healthz;
    Answering<> root = api::root;
    Answering<> ui = api::ui;
    Answering<http::Rendered<HealthReport>> health = api::health;
    Answering<ModelList> list_models = api::list_models;
    Answering<ModelLoaded> load_model = api::load_model;
    Answering<EngineUnloaded> unload_engine = api::unload_engine;
    BodyAnswering<GenerationParams, ImagesResponse> create_image = api::create_image;
    BodyAnswering<EditForm, ImagesResponse> edit_image = api::edit_image;
    BodyAnswering<JobCreateRequest, JobResponse> create_job = api::create_job;
    Answering<JobResponse> get_job = api::get_job;
    Answering<JobResponse> cancel_job = api::cancel_job;
    Answering<JobDeleted> delete_job = api::delete_job;
    Answering<SetupStatus> setup_status = api::setup_status;
    BodyAnswering<SetupEngineRequest, SetupStatus> setup_engine = api::setup_engine;
    BodyAnswering<SetupModelRequest, SetupStatus> setup_model = api::setup_model;
    Answering<SetupStatus> setup_cancel = api::setup_cancel;
    Answering<> get_file = api::get_file;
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
// The same for a request's generation fields, from what reading them worked out.
ModelProfile resolve_model(const Services& svc, const GenerationParams& params);
// The model object of the model list.
ModelEntry model_entry(const Services& svc, const ModelProfile& profile, bool installed);
// The set-up status, computed afresh: where the set-up stands, the engine builds and catalog
// models with the installer's recommendations and disk checks, the hardware advice and the
// installer's task.
SetupStatus setup_status_report(const Services& svc, const Installer& setup);

}  // namespace image_server::api
