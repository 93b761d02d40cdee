#include "image_server/http/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "image_server/async/blocking.hpp"
#include "image_server/async/cancel.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/http/errors.hpp"
#include "image_server/http/multipart.hpp"
#include "image_server/platform/unique_fd.hpp"
#include "image_server/util/text.hpp"

namespace image_server::http {

namespace {

// Bodies up to this size are parsed, validated and read on the loop. A larger one (a job with its
// images as base64 text, an edit form with its uploads: tens of MiB) takes long enough to hold up
// every other client, so that work goes to a worker thread.
constexpr std::size_t LOOP_BODY_BYTES = 256 * 1024;

// The body against its route's record, its issues after those already found; the record once
// there are none at all. The document's values move into the record, each held once.
void validate_body(const Route& route, std::optional<Json>& json, std::vector<ValidationIssue>& issues,
                   std::any& record) {
    std::vector<std::string> location{"body"};
    if (!json) {
        issues.push_back({location, "Field required"});
        return;
    }
    Json body = route.body->record->validate(std::move(*json), location, issues);
    if (issues.empty()) record = route.body->read(std::move(body));
}

bool is_json_media_type(const std::string& media) {
    if (media == "application/json") return true;
    return util::starts_with(media, "application/") && util::ends_with(media, "+json");
}

// Opens a file answer on a worker: its descriptor and size. A file that is missing or not a
// regular file fails like any other failure of the handler.
async::Task<void> open_file(Response& response) {
    auto path = *response.file_path;
    auto [fd, size] = co_await async::run_blocking([&path] {
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw RuntimeError("Cannot open " + path.string() + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw RuntimeError("Not a regular file: " + path.string());
        return std::pair{std::make_shared<platform::UniqueFd>(std::move(fd)),
                         static_cast<std::uint64_t>(st.st_size)};
    });
    response.opened_file = std::move(fd);
    response.file_size = size;
}

}  // namespace

Application::Application(AppInfo info) : info_(std::move(info)) {}

AppState& Application::state() const {
    if (!state_) throw std::logic_error("The application has no state");
    return *state_;
}

void Application::include(const Router& router) {
    for (const auto& route : router.routes()) routes_.push_back(route);
}

const Route* Application::find_route(const std::string& name) const {
    for (const auto& route : routes_)
        if (route.name == name) return &route;
    return nullptr;
}

Application::Match Application::match(std::string_view method, std::string_view raw_path) const {
    Match m;
    for (const auto& route : routes_) {
        auto params = route.path.match(raw_path);
        if (!params) continue;
        m.path_found = true;
        if (route.method == method) {
            m.route = &route;
            m.path_params = std::move(*params);
            return m;
        }
    }
    return m;
}

std::size_t Application::route(Request& request) const {
    auto m = match(request.method(), request.path());
    request.route_ = m.route;
    request.path_found_ = m.path_found;
    request.path_params_ = std::move(m.path_params);
    request.routed_ = true;
    request.head_refusal_ = nullptr;
    request.admitted_ = false;
    if (!m.route) return DEFAULT_BODY_LIMIT;
    if (m.route->head_check) {
        try {
            m.route->head_check(request);
        } catch (...) {
            request.head_refusal_ = std::current_exception();
            return std::min(m.route->body_limit, UNADMITTED_BODY_LIMIT);
        }
        request.admitted_ = true;
    }
    return m.route->body_limit;
}

std::exception_ptr Application::refusal_without_body(const Request& request) const {
    if (request.head_refusal_) return request.head_refusal_;
    if (!request.route_) {
        const int status = request.path_found_ ? 405 : 404;
        return std::make_exception_ptr(HttpException(status, reason_phrase(status)));
    }
    return std::make_exception_ptr(HttpException(503, "Too many requests are sending a body; try again shortly"));
}

async::Task<void> Application::start() const {
    if (lifespan_.start) co_await lifespan_.start();
}

async::Task<void> Application::end() const {
    if (lifespan_.end) co_await lifespan_.end();
}

async::Task<Response> Application::handle(Request& request) const {
    if (cors_ && Cors::is_preflight(request)) {
        try {
            co_return cors_->preflight(request);
        } catch (const HttpException&) {
            // A refused preflight carries no permission at all.
            co_return error_response_without_cors(request, std::current_exception());
        }
    }
    std::exception_ptr failure;
    Response response;
    try {
        response = co_await dispatch(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (async::is_cancellation(failure)) throw async::Cancelled{};
        co_return error_response(request, failure);
    }
    if (cors_) cors_->decorate(request, response);
    co_return response;
}

async::Task<Response> Application::dispatch(Request& request) const {
    if (!request.routed_) this->route(request);
    if (!request.route_) {
        if (request.path_found_) throw HttpException(405, reason_phrase(405));
        throw HttpException(404, reason_phrase(404));
    }
    const Route& route = *request.route_;

    const bool on_worker = request.body().size() > LOOP_BODY_BYTES;
    if (route.body && !request.body().empty() && is_json_media_type(request.media_type())) {
        auto parse = [&request, &record = *route.body->record] {
            // What the route reads of the text is in the document, or the text is no JSON:
            // either way it goes once parsed (a large one on the worker).
            struct Release {
                Request& request;
                ~Release() { request.release_body(); }
            } release{request};
            return parse_json_body(request.body(), record);
        };
        if (on_worker)
            request.json_ = co_await async::run_blocking(parse);
        else
            request.json_ = parse();
    }
    for (const auto& dependency : route.dependencies) co_await dependency(request);
    std::vector<ValidationIssue> issues = validate_params(route, request);
    if (route.body) {
        // The document is let go where it was validated: a large one on the worker.
        auto check = [&route, &json = request.json_, &issues, &record = request.body_record_] {
            validate_body(route, json, issues, record);
            json.reset();
        };
        if (on_worker)
            co_await async::run_blocking(check);
        else
            check();
    }
    if (!issues.empty()) throw RequestValidationError(std::move(issues));
    if (route.form) {
        // Splitting a form looks at every byte of it: a large one is split, and bound to its
        // record, on a worker. Its files stay in the body, which the request keeps until it ends.
        auto bind = [&route, &request, type = request.header_or_empty("content-type")] {
            return route.form->read(read_form(type, request.body()));
        };
        if (on_worker)
            request.body_record_ = co_await async::run_blocking(bind);
        else
            request.body_record_ = bind();
    }

    Response response = co_await route.handler(request);
    if (response.status == 0) response.status = route.status;
    finish(response, route.omit_nulls);
    if (response.file_path) co_await open_file(response);
    co_return response;
}

std::vector<ValidationIssue> Application::validate_params(const Route& route, Request& request) const {
    std::vector<ValidationIssue> issues;
    std::vector<std::string> location;
    for (const auto& [name, value] : request.path_params_) request.params_[name] = value;

    for (const auto& q : route.query_params) {
        const std::string* given = nullptr;
        // The last value of a repeated name counts, as with form fields.
        for (const auto& [name, value] : request.query())
            if (name == q.name) given = &value;
        location = {"query", q.name};
        if (!given) {
            request.params_[q.name] = q.default_value;
            continue;
        }
        request.params_[q.name] = q.schema.validate(Json(*given), location, issues);
    }
    return issues;
}

void Application::finish(Response& response, bool omit_nulls) const {
    if (!response.json_body) return;
    response.body = omit_nulls ? util::dump_compact_without_nulls(*response.json_body)
                               : util::dump_compact(*response.json_body);
    response.json_body.reset();
    response.content_type = "application/json";
}

Response Application::ask_error_handlers(const Request& request, std::exception_ptr failure) const {
    for (const auto& handler : handlers_)
        if (auto r = handler(request, failure)) return std::move(*r);
    if (unhandled_) return unhandled_(request, failure);
    try {
        std::rethrow_exception(failure);
    } catch (const HttpException& e) {
        return Response::json(Json{{"detail", e.detail()}}, e.status());
    } catch (const RequestValidationError& e) {
        return Response::json(Json{{"detail", e.what()}}, 422);
    } catch (...) {
        return Response::json(Json{{"detail", "Internal Server Error"}}, 500);
    }
}

Response Application::error_response_without_cors(const Request& request,
                                                  std::exception_ptr failure) const {
    Response response;
    try {
        response = ask_error_handlers(request, failure);
    } catch (...) {
        // A handler that fails itself must not leave the client without an answer.
        response = Response::json(Json{{"detail", "Internal Server Error"}}, 500);
    }
    if (response.status == 0) response.status = 500;
    finish(response, false);
    return response;
}

Response Application::error_response(const Request& request, std::exception_ptr failure) const {
    Response response = error_response_without_cors(request, failure);
    if (cors_) cors_->decorate(request, response);
    return response;
}

}  // namespace image_server::http
