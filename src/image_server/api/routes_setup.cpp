// Set-up: the status report, installs of an engine build or a model, cancel. Files: the images
// of finished jobs, served without the API key.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <utility>

#include "image_server/api/app.hpp"
#include "image_server/api/route_constants.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/async/blocking.hpp"
#include "image_server/errors.hpp"
#include "image_server/jobs.hpp"
#include "image_server/platform/unique_fd.hpp"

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
