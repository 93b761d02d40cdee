// The application: routes, error handlers by kind of failure, cross-origin layer, state and
// lifespan. The server hands it each request and writes what it answers.
//
// Handling of one request, in this order:
//  1. a cross-origin preflight is answered by the cross-origin layer;
//  2. the route: the first whose path pattern matches and whose method is the request's; no path
//     match is HttpException 404 "Not Found", a path without that method 405 "Method Not
//     Allowed";
//  3. for a route with a JSON body, a non-empty body of a JSON media type (application/json or
//     application/*+json) is parsed, keeping only what its record reads: invalid JSON is a
//     RequestValidationError at ["body"] (see parse_json_body), and the body's text let go; a
//     large body is parsed on a worker thread, and later validated (its values moved into the
//     route's record, and its document let go) there too, so that the loop goes on serving
//     others meanwhile;
//  4. the router's dependencies;
//  5. path, query and body validated against the route's declarations (one
//     RequestValidationError with every issue, path first, then query, then body);
//  6. for a route with a form body, the form read (an unreadable one is HttpException 400) and
//     bound: its text fields validated against their record, its files taken by name (their
//     bytes stay in the request's body); a large form is read and bound on a worker thread;
//  7. the handler, with the body bound in step 5 or 6; its answer record written as JSON
//     through the route (success status, nulls left out where the route says so).
// A failure at any step becomes the answer of the error handler registered for its kind.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_server/async/task.hpp"
#include "image_server/http/cors.hpp"
#include "image_server/http/router.hpp"

namespace image_server::http {

struct AppInfo {
    std::string title;
    std::string version;
    std::string description;
};

// Run by the server around serving: `start` before the first request (a failure means the
// server does not serve), `end` once serving has stopped.
struct Lifespan {
    std::function<async::Task<void>()> start;
    std::function<async::Task<void>()> end;
};

class Application {
public:
    using ErrorHandler = std::function<Response(const Request&, std::exception_ptr)>;

    explicit Application(AppInfo info);

    const AppInfo& info() const { return info_; }

    void set_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }
    AppState& state() const;

    void set_lifespan(Lifespan lifespan) { lifespan_ = std::move(lifespan); }
    void set_cors(CorsPolicy policy) { cors_.emplace(std::move(policy)); }

    // Appends the router's routes (after those already included).
    void include(const Router& router);
    const std::deque<Route>& routes() const { return routes_; }
    const Route* find_route(const std::string& name) const;

    // The handler of failures of kind E. Kinds are tried in the order registered; a failure of
    // no registered kind goes to the handler of unhandled failures. Cancellation is never
    // handled: the request then ends without an answer.
    template <class E, class F>
    void on_error(F handler) {
        handlers_.push_back([handler](const Request& r, std::exception_ptr failure) -> std::optional<Response> {
            try {
                std::rethrow_exception(failure);
            } catch (const E& e) {
                return handler(r, e);
            } catch (...) {
                return std::nullopt;
            }
        });
    }
    void on_unhandled(ErrorHandler handler) { unhandled_ = std::move(handler); }

    // What the API description says of the application's own conventions: its security
    // schemes (components.securitySchemes) and the JSON Schema of its error answers.
    void set_security_schemes(Json schemes) { security_schemes_ = std::move(schemes); }
    const Json& security_schemes() const { return security_schemes_; }
    void set_error_schema(Json schema) { error_schema_ = std::move(schema); }
    const Json& error_schema() const { return error_schema_; }

    // For the server.
    // Finds the request's route, kept for its handling, runs its head check and returns the
    // largest body the request may send: the route's limit (DEFAULT_BODY_LIMIT when no route
    // has the method and path), at most UNADMITTED_BODY_LIMIT when the head check refuses it
    // (Request::head_refusal()).
    std::size_t route(Request& request) const;
    // The answer to a routed request whose body the server will not read (see
    // ServerLimits::unadmitted_body_bytes): the head check's refusal, the 404 or 405 of a
    // request that no route takes, else 503.
    std::exception_ptr refusal_without_body(const Request& request) const;
    async::Task<Response> handle(Request& request) const;
    // The answer to a failure met outside the handling of a route (a body over its limit, an
    // unreadable request), through the same error handlers.
    Response error_response(const Request& request, std::exception_ptr failure) const;
    async::Task<void> start() const;
    async::Task<void> end() const;

private:
    struct Match {
        const Route* route = nullptr;
        TextPairs path_params;
        bool path_found = false;
    };
    Match match(std::string_view method, std::string_view raw_path) const;
    async::Task<Response> dispatch(Request& request) const;
    // The path and query parameters: their issues, path first.
    std::vector<ValidationIssue> validate_params(const Route& route, Request& request) const;
    // The answer of the first registered error handler that takes the failure, else of the
    // catch-all handler, else the built-in one (unwritten).
    Response ask_error_handlers(const Request& request, std::exception_ptr failure) const;
    // The error handlers' answer, written, without cross-origin permissions.
    Response error_response_without_cors(const Request& request, std::exception_ptr failure) const;
    void finish(Response& response, bool omit_nulls) const;

    AppInfo info_;
    std::shared_ptr<AppState> state_;
    Lifespan lifespan_;
    std::optional<Cors> cors_;
    std::deque<Route> routes_;
    std::vector<std::function<std::optional<Response>(const Request&, std::exception_ptr)>> handlers_;
    ErrorHandler unhandled_;
    Json security_schemes_ = Json::object();
    Json error_schema_;
};

}  // namespace image_server::http
