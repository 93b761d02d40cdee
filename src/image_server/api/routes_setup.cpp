// Set-up: the status report, installs of an engine build or a model, cancel. Files: the images
// of finished jobs, served without the API key.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "image_server/api/app.hpp"
#include "image_server/api/request_rules.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/async/blocking.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/jobs/job_manager.hpp"
#include "image_server/platform/unique_fd.hpp"
#include "image_server/util/text.hpp"

namespace image_server::api {

namespace fs = std::filesystem;

namespace {

// ---- the set-up status ----

bool is_listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The engine builds this platform can install, with whether each fits on the drive (`free`
// bytes; 0 when unknown, which never refuses).
std::vector<SetupEngine> engine_choices(const Services& svc, const Installer& setup, std::uint64_t free) {
    const std::vector<std::string> installed = engine::installed_backends(svc.paths.bin(), svc.builds);
    const std::optional<std::string> recommended = setup.recommended_backend();
    std::vector<SetupEngine> out;
    for (const std::string& name : engine::installable_backends(svc.builds)) {
        const EngineInfo info = engine_info_for(name);
        SetupEngine row;
        row.id = name;
        row.name = info.label;
        row.description = info.description;
        row.approx_size_bytes = static_cast<std::int64_t>(info.approx_size_bytes);
        row.installed = is_listed(installed, name);
        row.recommended = recommended == name;
        row.active = svc.engine_installed() && svc.backend() == name;
        row.enough_disk = free == 0 || row.installed || info.approx_size_bytes + DISK_MARGIN_BYTES <= free;
        out.push_back(std::move(row));
    }
    return out;
}

// The catalog models, measured against this machine's GPU and the drive (`free` as above).
std::vector<SetupModel> model_choices(const Services& svc, const Installer& setup,
                                      const std::vector<ModelProfile>& installed,
                                      const std::optional<std::string>& active_id,
                                      const std::string& recommended_id, std::uint64_t free) {
    std::optional<double> gpu_gb;
    if (auto gpu = svc.hardware.nvidia()) gpu_gb = gpu->memory_gb;
    const std::string fit = setup.backend_for_fit();
    std::vector<SetupModel> out;
    for (const ModelProfile& profile : PROFILES) {
        const std::uint64_t needed = setup.model_bytes_needed(profile);
        SetupModel row;
        row.id = profile.id;
        row.name = profile.name;
        row.description = profile.description;
        row.size_bytes = static_cast<std::int64_t>(profile.total_size());
        row.recommended_memory_gb = {profile.recommended_memory_gb};
        row.installed = std::any_of(installed.begin(), installed.end(),
                                    [&](const ModelProfile& p) { return p.id == profile.id; });
        row.recommended = profile.id == recommended_id;
        row.active = active_id == profile.id;
        row.low_vram_mode = low_vram_budget_gb(gpu_gb, fit, profile).has_value();
        if (profile.min_memory_gb) row.min_memory_gb = CatalogNumber{*profile.min_memory_gb};
        row.gpu_too_small = profile.min_memory_gb && *profile.min_memory_gb != 0 && gpu_gb && *gpu_gb != 0 &&
                            *gpu_gb < *profile.min_memory_gb - 0.5;
        row.supports_edit = profile.supports_edit;
        row.max_reference_images = profile.supports_edit ? profile.max_reference_images : 0;
        row.enough_disk = free == 0 || needed == 0 || needed + DISK_MARGIN_BYTES <= free;
        out.push_back(std::move(row));
    }
    return out;
}

// The installer keeps its task as the JSON of this record (null before the first task).
std::optional<SetupTask> task_record(const Json& task) {
    if (task.is_null()) return std::nullopt;
    return SetupTask::record().read(task);
}

// Runs one set-up choice and answers the status after it: a choice that cannot be carried out
// is 400 "invalid_parameter" on `param`, another task running is 409 "busy".
template <class F>
SetupStatus setup_choice(Request& request, const std::string& param, F choose) {
    Installer& setup = installer(request);
    try {
        choose(setup);
    } catch (const InvalidArgument& e) {
        throw ApiError(400, e.what(), "invalid_parameter", param);
    } catch (const SetupBusy& e) {
        throw ApiError(409, e.what(), "busy");
    }
    return setup_status_report(services(request), setup);
}

// ---- files ----

Response not_found() {
    return Response::json(Json{{"error", {{"message", "Not found"}, {"type", "not_found_error"}}}}, 404);
}

struct OpenedFile {
    platform::UniqueFd fd;
    std::uint64_t size = 0;
};

// The file `name` of the folder `job_id` in `outputs`, open for reading, when both are what they
// seem: the folder and then the file are opened beside each other without following a link, and
// the descriptor opened is the one checked to be a regular file, so a link or anything else
// swapped in at any moment is never served. Blocking: on a worker.
std::optional<OpenedFile> open_output_file(const fs::path& outputs, const std::string& job_id,
                                           const std::string& name) {
    platform::UniqueFd root(::open(outputs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::nullopt;
    platform::UniqueFd folder(
        ::openat(root.get(), job_id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return std::nullopt;
    // Without blocking: a FIFO put in place of the image must not hold a worker until a writer
    // comes (reads of a regular file ignore the flag).
    platform::UniqueFd file(::openat(folder.get(), name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return OpenedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

SetupStatus setup_status_report(const Services& svc, const Installer& setup) {
    const std::vector<ModelProfile> installed = svc.installed_profiles();
    std::optional<std::string> active_model;
    try {
        active_model = svc.default_profile().id;
    } catch (const RuntimeError&) {
    }
    const ModelProfile recommended = setup.recommended_model();
    const std::uint64_t free = setup.disk_free();

    SetupStatus out;
    out.ready = svc.ready();
    out.steps = {svc.engine_installed(), !installed.empty()};
    out.hardware = svc.hardware.to_json();
    std::optional<double> budget = memory_budget_gb(svc.hardware, setup.backend_for_fit());
    if (budget && *budget != 0) out.gpu_memory_gb = util::round_half_even(*budget, 1);
    out.engines = engine_choices(svc, setup, free);
    out.models = model_choices(svc, setup, installed, active_model, recommended.id, free);
    // The advice for the active model, or for the recommended one while none is active.
    const ModelProfile& advised = get_profile(active_model ? *active_model : recommended.id);
    for (const Warning& w : svc.warnings(advised)) out.warnings.push_back({w});
    if (free != 0) out.disk_free_bytes = static_cast<std::int64_t>(free);
    out.task = task_record(setup.task());
    return out;
}

async::Task<SetupStatus> setup_status(Request& request) {
    co_return setup_status_report(services(request), installer(request));
}

async::Task<SetupStatus> setup_engine(Request& request, SetupEngineRequest& body) {
    co_return setup_choice(request, "backend",
                           [&](Installer& setup) { setup.install_engine(body.backend); });
}

async::Task<SetupStatus> setup_model(Request& request, SetupModelRequest& body) {
    co_return setup_choice(request, "model",
                           [&](Installer& setup) { setup.install_model(body.model); });
}

async::Task<SetupStatus> setup_cancel(Request& request) {
    Installer& setup = installer(request);
    setup.cancel();
    co_return setup_status_report(services(request), setup);
}

async::Task<Response> get_file(Request& request) {
    Services& svc = services(request);
    std::shared_ptr<JobManager> jobs = svc.jobs();
    JobPtr job = jobs ? jobs->get(request.path_param("job_id")) : nullptr;
    if (!job) co_return not_found();
    const std::string name = request.path_param("name");
    if (!is_output_file_name(name)) co_return not_found();
    // Built from the job's own id: the path never holds anything the client wrote but a name
    // of digits and an extension.
    const fs::path outputs = svc.paths.outputs();
    if (std::find(job->images.begin(), job->images.end(), outputs / job->id / name) == job->images.end())
        co_return not_found();
    std::optional<OpenedFile> opened =
        co_await async::run_blocking([&] { return open_output_file(outputs, job->id, name); });
    if (!opened) co_return not_found();
    // Answered from the descriptor checked above, never opened again by its path.
    Response response;
    response.content_type = *media_type_for(name.substr(name.rfind('.') + 1));
    response.headers = {{"Cache-Control", "private, max-age=86400"}};
    response.opened_file = std::make_shared<platform::UniqueFd>(std::move(opened->fd));
    response.file_size = opened->size;
    co_return response;
}

}  // namespace image_server::api
