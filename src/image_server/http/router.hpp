// Routes and routers: what a path and a method lead to, and what the route declares of its
// parameters, body and answer.
#pragma once

#include <any>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image_server/async/task.hpp"
#include "image_server/http/params.hpp"
#include "image_server/http/request.hpp"
#include "image_server/http/response.hpp"
#include "image_server/http/validation.hpp"

namespace image_server::http {

using Handler = std::function<async::Task<Response>(Request&)>;
// Runs before a route's parameters are validated; refuses by throwing.
using Dependency = std::function<async::Task<void>(Request&)>;
// Looks at a request's head alone (its credentials), before any of its body is read; refuses by
// throwing. A request it refuses may send at most UNADMITTED_BODY_LIMIT bytes of body: a larger
// one is answered with the refusal as soon as that shows (from its declared length, or as its
// chunks pass the limit) and its connection is closed, so that a client without credentials
// never has a large body read and kept. A smaller body is read and handled as usual, and the
// route's dependencies must refuse it again: its refusals keep their order (a body that is not
// JSON is refused as such before a missing key).
using HeadCheck = std::function<void(const Request&)>;

// The largest body a route takes unless it declares another limit.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 1024 * 1024;
// The largest body read for a request that its route's head check refuses.
inline constexpr std::size_t UNADMITTED_BODY_LIMIT = DEFAULT_BODY_LIMIT;

// An error answer that a route gives on its own, for the API description: its status and, as a
// sentence, when. Those that follow from the route's declarations (a parameter or body that does
// not fit, a body over its limit, a missing key, an unexpected failure) are not listed.
struct Refusal {
    int status = 0;
    std::string reason;
};
using Refusals = std::vector<Refusal>;

// A query parameter: absent, it takes its default.
struct QueryParam {
    std::string name;
    Schema schema;
    Json default_value;
    std::string description;
};

class Route {
public:
    Route(std::string method, std::string path, std::string name, Handler handler);

    // Builders, for use while the route table is made.
    Route& success(int status);
    Route& hide();
    // The record the answer is written through; with `omit_nulls` every null member is left
    // out of the JSON, at every depth.
    Route& answer(const RecordSchema& record, bool omit_nulls);
    Route& query(std::string name, Schema schema, Json default_value, std::string description = {});
    Route& limit(std::size_t body_limit);
    Route& doc(std::string summary, std::string description = {});
    Route& path_description(const std::string& name, std::string description);
    // Appends to the error answers that the route declares.
    Route& refuses(const Refusals& more);

    // A JSON body validated against `Body::record()`, handed to `handler` as its second
    // argument.
    template <class Body, class F>
    static Route with_body(std::string method, std::string path, std::string name, F handler) {
        Route route(std::move(method), std::move(path), std::move(name),
                    [handler](Request& r) { return handler(r, r.body_record<Body>()); });
        route.body = BodyBinding{&Body::record(),
                                 [](const Json& checked) { return std::any(Body::record().read(checked)); }};
        return route;
    }

    struct BodyBinding {
        const RecordSchema* record;
        std::function<std::any(const Json&)> read;
    };

    std::string method;
    PathPattern path;
    std::string name;
    Handler handler;
    int status = 200;
    bool hidden = false;
    bool omit_nulls = false;
    std::string summary;
    std::string description;
    std::vector<std::pair<std::string, std::string>> path_descriptions;
    std::vector<QueryParam> query_params;
    std::optional<BodyBinding> body;
    const RecordSchema* answer_record = nullptr;
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    Refusals refusals;
    // Of the router that holds the route.
    std::vector<Dependency> dependencies;
    std::vector<std::string> security;
    HeadCheck head_check;
};

// A group of routes under one path prefix, with dependencies that run for each of them.
class Router {
public:
    // `security` names the API description's security schemes that the dependencies enforce;
    // `head_check`, when given, looks at the same credentials from the head alone.
    explicit Router(std::string prefix = "", std::vector<Dependency> dependencies = {},
                    std::vector<std::string> security = {}, HeadCheck head_check = {});

    Route& add(std::string method, const std::string& path, std::string name, Handler handler);
    template <class Body, class F>
    Route& add_with_body(std::string method, const std::string& path, std::string name, F handler) {
        return push(Route::with_body<Body>(std::move(method), prefix_ + path, std::move(name),
                                           std::move(handler)));
    }

    const std::deque<Route>& routes() const { return routes_; }

private:
    Route& push(Route route);
    std::string prefix_;
    std::vector<Dependency> dependencies_;
    std::vector<std::string> security_;
    HeadCheck head_check_;
    std::deque<Route> routes_;
};

}  // namespace image_server::http
