// Status and discovery, the model list, model load and engine unload.
#include <set>

#include "image_server/api/app.hpp"
#include "image_server/api/route_constants.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/api/schemas.hpp"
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

async::Task<Response> health(Request& request) {
    Services& svc = services(request);
    std::shared_ptr<engine::Engine> engine = svc.engine();
    Json description = engine->describe();
    // Asked of the disk once; the default model, the warnings and the set-up flag follow from it.
    const std::vector<ModelProfile> installed = svc.installed_profiles();
    std::optional<ModelProfile> chosen;
    try {
        chosen = svc.default_profile(installed);
    } catch (const RuntimeError&) {
    }

    std::string status;
    const std::string state = description["state"].get<std::string>();
    if (!svc.engine_installed()) status = "no_engine";
    else if (state == "error") status = "error";
    else if (installed.empty()) status = "no_model";
    else if (state == "starting") status = "loading";
    else if (state == "ready") status = "ready";
    else status = "idle";

    Json default_model = chosen ? Json(chosen->id) : Json(nullptr);
    Json ids = Json::array();
    bool edits = false;
    for (const ModelProfile& p : installed) {
        ids.push_back(p.id);
        edits = edits || p.supports_edit;
    }
    std::shared_ptr<JobManager> jobs = svc.jobs();
    Json warnings = Json::array();
    for (const Warning& w : svc.warnings_for(chosen ? &*chosen : nullptr)) warnings.push_back(w.to_dict());

    Json out = Json::object();
    out["status"] = status;
    out["version"] = __version__;
    out["api_version"] = API_VERSION;
    out["uptime_seconds"] = static_cast<std::int64_t>(wall_time() - svc.started_at);
    out["engine"] = std::move(description);
    out["default_model"] = std::move(default_model);
    out["models_installed"] = std::move(ids);
    out["hardware"] = svc.hardware.to_dict();
    out["queue"] = Json{{"length", jobs ? jobs->queue_length() : 0},
                        {"busy", jobs ? jobs->busy() : false},
                        {"max", svc.settings.max_queue}};
    out["stats"] = Json{{"completed", jobs ? jobs->completed_count() : 0},
                        {"failed", jobs ? jobs->failed_count() : 0}};
    out["setup_required"] = !(svc.engine_installed() && !installed.empty());  // ready(), from the list above
    out["warnings"] = std::move(warnings);
    out["capabilities"] = Json{
        {"generations", true},
        {"edits", edits},
        {"async_jobs", true},
        {"max_n", MAX_N},
        {"max_reference_images", MAX_REFERENCE_IMAGES},
        {"size", {{"min", MIN_SIDE}, {"max", MAX_SIDE}, {"multiple_of", SIDE_MULTIPLE}}},
        {"output_formats", {"png", "jpeg", "webp"}},
        {"response_formats", {"b64_json", "url"}},
    };
    co_return Response::json(std::move(out));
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

Json model_entry(const Services& svc, const ModelProfile& p, bool installed) {
    std::shared_ptr<engine::Engine> engine = svc.engine();
    const auto& held = engine->profile();
    bool loaded = held && held->id == p.id && engine->state() == engine::EngineState::ready;
    Json out = Json::object();
    out["id"] = p.id;
    out["object"] = "model";
    out["created"] = 0;
    out["owned_by"] = "local";
    out["name"] = p.name;
    out["description"] = p.description;
    out["installed"] = installed;
    out["loaded"] = loaded;
    out["license"] = p.license;
    out["size_bytes"] = p.total_size();
    out["recommended_memory_gb"] = util::catalog_number(p.recommended_memory_gb);
    out["supports_edit"] = p.supports_edit;
    out["max_reference_images"] = p.supports_edit ? p.max_reference_images : 0;
    out["min_memory_gb"] = p.min_memory_gb ? util::catalog_number(*p.min_memory_gb) : Json(nullptr);
    out["defaults"] = Json{{"steps", p.defaults.steps},
                           {"guidance_scale", p.defaults.cfg_scale},
                           {"size", std::to_string(p.defaults.width) + "x" +
                                        std::to_string(p.defaults.height)}};
    return out;
}

async::Task<Response> list_models(Request& request) {
    Services& svc = services(request);
    const bool all = request.param("all").get<bool>();
    std::set<std::string> installed;
    for (const ModelProfile& p : svc.installed_profiles()) installed.insert(p.id);
    Json data = Json::array();
    for (const ModelProfile& p : PROFILES) {
        bool is_installed = installed.count(p.id) != 0;
        if (all || is_installed) data.push_back(model_entry(svc, p, is_installed));
    }
    co_return Response::json(Json{{"object", "list"}, {"data", std::move(data)}});
}

async::Task<Response> load_model(Request& request) {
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
    co_return Response::json(Json{{"status", "loaded"},
                                  {"model", profile.id},
                                  {"engine", svc.engine()->describe()}});
}

async::Task<Response> unload_engine(Request& request) {
    Services& svc = services(request);
    std::shared_ptr<JobManager> jobs = svc.jobs();
    if (jobs && (jobs->busy() || jobs->queue_length() != 0))
        throw ApiError(409, "Jobs are running or queued; cancel them or wait before unloading", "busy");
    co_await svc.engine()->stop();
    co_return Response::json(Json{{"status", "unloaded"}});
}

}  // namespace image_server::api
