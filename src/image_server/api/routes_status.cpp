// Status and discovery, the model list, model load and engine unload.
#include <set>

#include "image_server/api/app.hpp"
#include "image_server/api/request_rules.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/core/version.hpp"
#include "image_server/engine/base.hpp"
#include "image_server/jobs/job_manager.hpp"
#include "image_server/util/text.hpp"

namespace image_server::api {

namespace {

// True only when a job manager exists and reports itself busy; with no manager the server counts
// as idle. Only the running job is checked, not the queue, so load_model may still start a load
// while jobs wait.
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
    // Any Accept header that mentions text/html, as browsers send, is sent to the studio page. A
    // client with no Accept header gets an empty string, finds nothing and receives the JSON
    // discovery document.
    if (request.header_or_empty("accept").find("text/html") != std::string::npos)
        co_return Response::redirect("/ui");
    co_return Response::json(Json{{"name", DISPLAY_NAME},
                                  {"version", __version__},
                                  {"api", "/v1"},
                                  {"docs", "/docs"},
                                  {"ui", "/ui"}});
}

async::Task<Response> ui(Request&) {
    // The studio page goes out with no-cache, so a browser revalidates it before each reuse rather
    // than showing a stale copy.
    co_return Response::file(ui_page(), "text/html; charset=utf-8", {{"Cache-Control", "no-cache"}});
}

// Everything that the health answer is made of besides constants, each cheap to read: the same
// inputs give the same answer, byte for byte. The installed list is held, so that the same
// address is the same list; nothing else is held beyond the request.
struct HealthInputs {
    Json engine_description;
    std::optional<std::string> cpu_fallback_reason;
    bool engine_installed = false;
    std::string backend;
    std::shared_ptr<const std::vector<ModelProfile>> installed;  // the same list while it holds
    std::string default_model_setting;
    // Whole seconds, and part of the comparison: the stored answer is reused only while the same
    // second lasts, so a client polling every 200 ms gets at most one fresh render per second.
    std::int64_t uptime_seconds = 0;
    int queue_length = 0;
    bool busy = false;
    int completed = 0;
    int failed = 0;
    int max_queue = 0;

    // Defaulted equality compares every field. For `installed` this compares the shared_ptr
    // addresses, not the lists: a newly loaded list with equal contents still counts as a change
    // and forces a fresh render.
    bool operator==(const HealthInputs&) const = default;
};

// The health answer is polled often (the studio, the tray, clients waiting for the server): its
// text is kept with its inputs and sent again while they stay the same.
struct HealthMemo {
    HealthInputs inputs;
    // The report rendered from `inputs`, handed back unchanged while the next request's inputs
    // compare equal.
    http::Rendered<HealthReport> answer;
};

namespace {

// Builds the report from the captured inputs. Only the hardware, warnings and output formats are
// read from the services, so two calls with equal inputs give the same answer as long as those
// stay put.
HealthReport health_report(const Services& svc, const HealthInputs& in) {
    HealthReport out;
    out.engine = in.engine_description;
    // Asked of the store once; the default model, the warnings and the set-up flag follow from it.
    const std::vector<ModelProfile>& installed = *in.installed;
    std::optional<ModelProfile> chosen;
    // If no profile can be chosen, `chosen` stays empty. The report then has no default model, and
    // the warnings are asked for with a null profile.
    try {
        // Services::default_profile, from the inputs (the setting may change meanwhile).
        const std::optional<std::string> build =
            in.engine_installed ? std::optional<std::string>(in.backend) : std::nullopt;
        chosen = choose_profile(svc.hardware, build, installed, in.default_model_setting);
    } catch (const RuntimeError&) {
    }

    const std::string state = out.engine["state"].get<std::string>();
    // The checks run in priority order. A missing engine beats an engine error, which beats a
    // missing model. For example, an installed engine in state "starting" with no models gives
    // "no_model", not "loading". Any state other than error, starting or ready gives "idle".
    if (!in.engine_installed) out.status = "no_engine";
    else if (state == "error") out.status = "error";
    else if (installed.empty()) out.status = "no_model";
    else if (state == "starting") out.status = "loading";
    else if (state == "ready") out.status = "ready";
    else out.status = "idle";

    out.version = __version__;
    out.api_version = API_VERSION;
    out.uptime_seconds = in.uptime_seconds;
    if (chosen) out.default_model = chosen->id;
    for (const ModelProfile& p : installed) {
        out.models_installed.push_back(p.id);
        // Edits are offered when at least one installed profile supports them; with no models
        // installed this stays false.
        out.capabilities.edits = out.capabilities.edits || p.supports_edit;
    }
    out.hardware = svc.hardware.to_json();
    out.queue = {in.queue_length, in.busy, in.max_queue};
    out.stats = {in.completed, in.failed};
    out.setup_required = !(in.engine_installed && !installed.empty());  // ready(), from the list above
    for (const Warning& w : svc.warnings_for(chosen ? &*chosen : nullptr)) out.warnings.push_back({w});
    out.capabilities.output_formats = engine::output_format_names();
    out.capabilities.response_formats = {"b64_json", "url"};
    return out;
}

}  // namespace

// Collects every input fresh on each call. The report is rebuilt and rendered only when no answer
// is stored yet or some input differs from the stored one.
async::Task<http::Rendered<HealthReport>> health(Request& request) {
    Services& svc = services(request);
    const std::shared_ptr<engine::Engine> engine = svc.engine();
    HealthInputs in;
    in.engine_description = engine->describe();
    in.cpu_fallback_reason = engine->cpu_fallback_reason();
    in.engine_installed = svc.engine_installed();
    in.backend = svc.backend();
    in.installed = svc.installed();
    in.default_model_setting = svc.default_model_setting();
    // The cast drops the fraction, so the reported uptime counts whole seconds since start.
    in.uptime_seconds = static_cast<std::int64_t>(wall_time() - svc.started_at);
    // With no job manager, the queue and stats fields keep their zero defaults.
    if (const std::shared_ptr<JobManager> jobs = svc.jobs()) {
        in.queue_length = jobs->queue_length();
        in.busy = jobs->busy();
        in.completed = jobs->completed_count();
        in.failed = jobs->failed_count();
    }
    in.max_queue = svc.settings.max_queue;

    // A reference to the slot the context keeps, so the stored answer outlives this request. A
    // changed answer replaces the whole memo object rather than editing it in place.
    std::shared_ptr<HealthMemo>& memo = context(request).health_memo();
    if (!memo || !(memo->inputs == in)) {
        http::Rendered<HealthReport> answer = http::Rendered<HealthReport>::of(health_report(svc, in));
        memo = std::make_shared<HealthMemo>(HealthMemo{std::move(in), std::move(answer)});
    }
    co_return memo->answer;
}

namespace {

// The services' lookup failure becomes a 503 "no_model_installed" carrying the original message.
ModelProfile default_model(const Services& svc) {
    try {
        return svc.default_profile();
    } catch (const RuntimeError& e) {
        throw ApiError(503, e.what(), "no_model_installed");
    }
}

// `model` is no alias.
ModelProfile named_model(const Services& svc, const std::string& model) {
    // Installed profiles are searched first. An id that is in the catalog but not installed gives
    // "model_not_installed". Anything else gives "model_not_found" with the installed ids, or
    // "none" when nothing is installed.
    std::vector<ModelProfile> installed = svc.installed_profiles();
    for (const ModelProfile& p : installed)
        if (p.id == model) return p;
    if (PROFILES.contains(model))
        throw ApiError(400,
                       "Model '" + util::echoed(model) +
                           "' is not installed on this server. Download it from Setup in the "
                           "studio (/ui).",
                       "model_not_installed", "model");
    std::vector<std::string> ids;
    for (const ModelProfile& p : installed) ids.push_back(p.id);
    throw ApiError(400,
                   "Unknown model '" + util::echoed(model) + "'. Available: " +
                       (ids.empty() ? std::string("none") : util::join(ids, ", ")),
                   "model_not_found", "model");
}

}  // namespace

ModelProfile resolve_model(const Services& svc, const std::optional<std::string>& model) {
    if (!model || is_model_alias(*model)) return default_model(svc);
    return named_model(svc, *model);
}

// model_is_default is set in GenerationParams::after_read as "no model or an alias". When it is
// false, `model` holds a value, so the dereference below has something to read.
ModelProfile resolve_model(const Services& svc, const GenerationParams& params) {
    if (params.model_is_default) return default_model(svc);
    return named_model(svc, *params.model);
}

ModelEntry model_entry(const Services& svc, const ModelProfile& p, bool installed) {
    std::shared_ptr<engine::Engine> engine = svc.engine();
    const auto& held = engine->profile();
    ModelEntry out;
    out.id = p.id;
    out.name = p.name;
    out.description = p.description;
    out.installed = installed;
    // True only when the engine holds this very profile and is ready; a profile that is still
    // starting shows as not loaded.
    out.loaded = held && held->id == p.id && engine->state() == engine::EngineState::ready;
    out.license = p.license;
    out.size_bytes = static_cast<std::int64_t>(p.total_size());
    out.recommended_memory_gb = {p.recommended_memory_gb};
    out.supports_edit = p.supports_edit;
    out.max_reference_images = p.supports_edit ? p.max_reference_images : 0;
    if (p.min_memory_gb) out.min_memory_gb = CatalogNumber{*p.min_memory_gb};
    // The default size is written as width "x" height; for example, 1024 and 768 give "1024x768".
    out.defaults = {p.defaults.steps, p.defaults.cfg_scale,
                    std::to_string(p.defaults.width) + "x" + std::to_string(p.defaults.height)};
    return out;
}

async::Task<ModelList> list_models(Request& request) {
    Services& svc = services(request);
    // Without `all`, only installed catalog entries are listed. Either way the catalog's order is
    // kept.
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
    // The model is resolved before the busy check, so an unknown or uninstalled id answers 400
    // even while a job runs.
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
    // An EngineError from the start becomes a 500 with the engine's own message and code. Any
    // other exception passes on unchanged.
    if (failure) throw ApiError(500, failure->message(), failure->code());
    // The engine is described again after the start, so the answer shows its state after loading.
    co_return ModelLoaded{.model = profile.id, .engine = svc.engine()->describe()};
}

async::Task<EngineUnloaded> unload_engine(Request& request) {
    Services& svc = services(request);
    std::shared_ptr<JobManager> jobs = svc.jobs();
    // Unloading is refused while a job runs or any job is queued. With no job manager it always
    // goes ahead.
    if (jobs && (jobs->busy() || jobs->queue_length() != 0))
        throw ApiError(409, "Jobs are running or queued; cancel them or wait before unloading", "busy");
    co_await svc.engine()->stop();
    co_return EngineUnloaded{};
}

}  // namespace image_server::api
