// Status and discovery, the model list, model load and engine unload.
#include <set>

#include "image_server/api/app.hpp"
#include "image_server/api/route_constants.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/engine/base.hpp"
#include "image_server/errors.hpp"
#include "image_server/jobs.hpp"
#include "image_server/util/text.hpp"
#include "image_server/version.hpp"

namespace image_server::api {

namespace {

bool busy(const Services& svc) {
    std::shared_ptr<JobManager> jobs = svc.jobs();
    return jobs && jobs->busy();
}

}  // namespace

// Written out once: the liveness probe is polled often and never changes.
async::Task<Response> healthz(Request&) {
    co_return Response::text(200, "application/json", R"({"status":"ok"})");
}

async::Task<Response> root(Request& request) {
    if (request.header_or_empty("accept").find("text/html") != std::string::npos)
        co_return Response::redirect("/ui");
    co_return Response::json(Json{{"name", DISPLAY_NAME},
                                  {"version", __version__},
                                  {"api", "/v1"},
                                  {"docs", "/docs"},
                                  {"ui", "/ui"}});
}

async::Task<Response> ui(Request&) {
    co_return Response::file(ui_page(), "text/html; charset=utf-8", {{"Cache-Control", "no-cache"}});
}

async::Task<HealthReport> health(Request& request) {
    Services& svc = services(request);
    std::shared_ptr<engine::Engine> engine = svc.engine();
    HealthReport out;
    out.engine = engine->describe();
    // Asked of the disk once; the default model, the warnings and the set-up flag follow from it.
    const std::vector<ModelProfile> installed = svc.installed_profiles();
    std::optional<ModelProfile> chosen;
    try {
        chosen = svc.default_profile(installed);
    } catch (const RuntimeError&) {
    }

    const std::string state = out.engine["state"].get<std::string>();
    if (!svc.engine_installed()) out.status = "no_engine";
    else if (state == "error") out.status = "error";
    else if (installed.empty()) out.status = "no_model";
    else if (state == "starting") out.status = "loading";
    else if (state == "ready") out.status = "ready";
    else out.status = "idle";

    out.version = __version__;
    out.api_version = API_VERSION;
    out.uptime_seconds = static_cast<std::int64_t>(wall_time() - svc.started_at);
    if (chosen) out.default_model = chosen->id;
    for (const ModelProfile& p : installed) {
        out.models_installed.push_back(p.id);
        out.capabilities.edits = out.capabilities.edits || p.supports_edit;
    }
    out.hardware = svc.hardware.to_dict();
    std::shared_ptr<JobManager> jobs = svc.jobs();
    out.queue = {jobs ? jobs->queue_length() : 0, jobs ? jobs->busy() : false, svc.settings.max_queue};
    out.stats = {jobs ? jobs->completed_count() : 0, jobs ? jobs->failed_count() : 0};
    out.setup_required = !(svc.engine_installed() && !installed.empty());  // ready(), from the list above
    for (const Warning& w : svc.warnings_for(chosen ? &*chosen : nullptr)) out.warnings.push_back({w});
    out.capabilities.output_formats = engine::output_format_names();
    out.capabilities.response_formats = {"b64_json", "url"};
    co_return out;
}

ModelProfile resolve_model(const Services& svc, const std::optional<std::string>& model) {
    if (!model || is_model_alias(*model)) {
        try {
            return svc.default_profile();
        } catch (const RuntimeError& e) {
            throw ApiError(503, e.what(), "no_model_installed");
        }
    }
    std::vector<ModelProfile> installed = svc.installed_profiles();
    for (const ModelProfile& p : installed)
        if (p.id == *model) return p;
    if (PROFILES.contains(*model))
        throw ApiError(400,
                       "Model '" + *model +
                           "' is not installed on this server. Download it from Setup in the "
                           "studio (/ui).",
                       "model_not_installed", "model");
    std::vector<std::string> ids;
    for (const ModelProfile& p : installed) ids.push_back(p.id);
    throw ApiError(400,
                   "Unknown model '" + *model + "'. Available: " +
                       (ids.empty() ? std::string("none") : util::join(ids, ", ")),
                   "model_not_found", "model");
}

ModelEntry model_entry(const Services& svc, const ModelProfile& p, bool installed) {
    std::shared_ptr<engine::Engine> engine = svc.engine();
    const auto& held = engine->profile();
    ModelEntry out;
    out.id = p.id;
    out.name = p.name;
    out.description = p.description;
    out.installed = installed;
    out.loaded = held && held->id == p.id && engine->state() == engine::EngineState::ready;
    out.license = p.license;
    out.size_bytes = static_cast<std::int64_t>(p.total_size());
    out.recommended_memory_gb = {p.recommended_memory_gb};
    out.supports_edit = p.supports_edit;
    out.max_reference_images = p.supports_edit ? p.max_reference_images : 0;
    if (p.min_memory_gb) out.min_memory_gb = CatalogNumber{*p.min_memory_gb};
    out.defaults = {p.defaults.steps, p.defaults.cfg_scale,
                    std::to_string(p.defaults.width) + "x" + std::to_string(p.defaults.height)};
    return out;
}

async::Task<ModelList> list_models(Request& request) {
    Services& svc = services(request);
    const bool all = request.param("all").get<bool>();
    std::set<std::string> installed;
    for (const ModelProfile& p : svc.installed_profiles()) installed.insert(p.id);
    ModelList out;
    for (const ModelProfile& p : PROFILES) {
        bool is_installed = installed.count(p.id) != 0;
        if (all || is_installed) out.data.push_back(model_entry(svc, p, is_installed));
    }
    co_return out;
}

async::Task<ModelLoaded> load_model(Request& request) {
    Services& svc = services(request);
    ModelProfile profile = resolve_model(svc, request.path_param("model_id"));
    if (busy(svc))
        throw ApiError(409, "A generation is running; try again when the queue is idle", "busy");
    std::shared_ptr<engine::Engine> engine = svc.engine();
    std::optional<EngineError> failure;
    try {
        co_await engine->start(profile);
    } catch (const EngineError& e) {
        failure = e;
    }
    if (failure) throw ApiError(500, failure->message(), failure->code());
    co_return ModelLoaded{.model = profile.id, .engine = svc.engine()->describe()};
}

async::Task<EngineUnloaded> unload_engine(Request& request) {
    Services& svc = services(request);
    std::shared_ptr<JobManager> jobs = svc.jobs();
    if (jobs && (jobs->busy() || jobs->queue_length() != 0))
        throw ApiError(409, "Jobs are running or queued; cancel them or wait before unloading", "busy");
    co_await svc.engine()->stop();
    co_return EngineUnloaded{};
}

}  // namespace image_server::api
