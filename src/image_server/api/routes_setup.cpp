// Set-up: the status report, installs of an engine build or a model, cancel. Files: the images
// of finished jobs, served without the API key.
#include <sys/stat.h>

#include "image_server/api/app.hpp"
#include "image_server/api/route_constants.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/errors.hpp"
#include "image_server/jobs.hpp"

namespace image_server::api {

namespace fs = std::filesystem;

namespace {

// Runs one set-up choice and answers the status after it: a choice that cannot be carried out
// is 400 "invalid_parameter" on `param`, another task running is 409 "busy".
template <class F>
Response setup_choice(Request& request, const std::string& param, F choose) {
    Installer& setup = installer(request);
    try {
        choose(setup);
    } catch (const InvalidArgument& e) {
        throw ApiError(400, e.what(), "invalid_parameter", param);
    } catch (const SetupBusy& e) {
        throw ApiError(409, e.what(), "busy");
    }
    return Response::json(setup.status());
}

Response not_found() {
    return Response::json(Json{{"error", {{"message", "Not found"}, {"type", "not_found_error"}}}}, 404);
}

// A regular file of its own (not a link, not a folder) inside `outputs`.
bool servable(const fs::path& path, const fs::path& outputs) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    fs::path root = fs::canonical(outputs, ec);
    if (ec) return false;
    auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return r == root.end();
}

}  // namespace

async::Task<Response> setup_status(Request& request) {
    co_return Response::json(installer(request).status());
}

async::Task<Response> setup_engine(Request& request, SetupEngineRequest& body) {
    co_return setup_choice(request, "backend",
                           [&](Installer& setup) { setup.install_engine(body.backend); });
}

async::Task<Response> setup_model(Request& request, SetupModelRequest& body) {
    co_return setup_choice(request, "model",
                           [&](Installer& setup) { setup.install_model(body.model); });
}

async::Task<Response> setup_cancel(Request& request) {
    Installer& setup = installer(request);
    setup.cancel();
    co_return Response::json(setup.status());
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
    fs::path path = svc.paths.outputs() / job->id / name;
    if (std::find(job->images.begin(), job->images.end(), path) == job->images.end())
        co_return not_found();
    if (!servable(path, svc.paths.outputs())) co_return not_found();
    std::string extension = name.substr(name.rfind('.') + 1);
    co_return Response::file(path, *media_type_for(extension),
                             {{"Cache-Control", "private, max-age=86400"}});
}

}  // namespace image_server::api
