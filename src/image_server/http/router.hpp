// Routes and routers: what a path and a method lead to, and what the route declares of its
// parameters, body and answer.
#pragma once

#include <any>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "image_server/async/task.hpp"
#include "image_server/http/multipart.hpp"
#include "image_server/http/params.hpp"
#include "image_server/http/request.hpp"
#include "image_server/http/response.hpp"
#include "image_server/http/validation.hpp"
#include "image_server/util/json.hpp"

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

// The body of a route that reads none.
struct NoBody {};

// A record answer already written out, as its route would write it (compact JSON, every member):
// a handler of an answer that is asked for often and seldom changes keeps the text and hands it
// out again instead of building the record anew. Not for routes that leave nulls out.
template <class Answer>
struct Rendered {
    std::shared_ptr<const std::string> text;

    static Rendered of(const Answer& answer) {
        return {std::make_shared<const std::string>(util::dump_compact(Answer::record().write(answer)))};
    }
};

namespace detail {

template <class T, class = void>
struct IsJsonBody : std::false_type {};
template <class T>
struct IsJsonBody<T, std::void_t<decltype(T::record())>> : std::true_type {};

template <class T, class = void>
struct IsFormBody : std::false_type {};
template <class T>
struct IsFormBody<T, std::void_t<decltype(T::from_form(std::declval<Form&&>()))>> : std::true_type {};

// The handler's typed answer as the response, written through its record.
template <class Answer>
async::Task<Response> written(async::Task<Answer> answer) {
    co_return Response::json(Answer::record().write(co_await std::move(answer)));
}

// The same for an answer that the handler has written out itself.
template <class Answer>
async::Task<Response> written(async::Task<Rendered<Answer>> answer) {
    const Rendered<Answer> rendered = co_await std::move(answer);
    Response response;
    response.content_type = "application/json";
    response.body = *rendered.text;
    co_return response;
}

}  // namespace detail

class Route {
public:
    Route(std::string method, std::string path, std::string name, Handler handler);

    // Builders, for use while the route table is made.
    Route& success(int status);
    Route& hide();
    // Every null member of the JSON answer left out, at every depth.
    Route& omit_nulls_in_answer();
    Route& query(std::string name, Schema schema, Json default_value, std::string description = {});
    Route& limit(std::size_t body_limit);
    Route& doc(std::string summary, std::string description = {});
    Route& path_description(const std::string& name, std::string description);
    // Appends to the error answers that the route declares.
    Route& refuses(const Refusals& more);

    struct BodyBinding {
        const RecordSchema* record;
        // Takes the checked document over.
        std::function<std::any(Json&&)> read;
    };
    // A form body (multipart or URL-encoded), read whole and bound after the route's
    // dependencies have admitted the request: `read` validates it and refuses by throwing.
    struct FormBinding {
        // The text fields, as the route declares them.
        const RecordSchema* fields;
        std::function<std::any(Form&&)> read;
    };

    // The one typed form of a route. `Body` is what the handler receives beside the request:
    // NoBody; a JSON body (a struct with `static const Record<Body>& record()`), validated
    // against its record; or a form (a struct with `static const RecordSchema& form_fields()`
    // and `static Body from_form(Form&&)`). `Answer` is what the handler gives back: a Response
    // as it is, or a record (a struct with `static const Record<Answer>& record()`) written
    // through its record, which is also the answer schema of the API description; such a
    // handler may also give its record already written out, as Rendered<Answer>.
    template <class Body, class Answer, class F>
    static Route make(std::string method, std::string path, std::string name, F handler);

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
    std::optional<FormBinding> form;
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

    // See Route::make for `Body` and `Answer`.
    template <class Body = NoBody, class Answer = Response, class F>
    Route& add(std::string method, const std::string& path, std::string name, F handler) {
        return push(Route::make<Body, Answer>(std::move(method), prefix_ + path, std::move(name),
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

template <class Body, class Answer, class F>
Route Route::make(std::string method, std::string path, std::string name, F handler) {
    // The handler with its body, as the router calls it.
    auto call = [handler](Request& r) {
        if constexpr (std::is_same_v<Body, NoBody>)
            return handler(r);
        else
            return handler(r, r.body_record<Body>());
    };
    Handler answering;
    if constexpr (std::is_same_v<Answer, Response>)
        answering = std::move(call);
    else
        answering = [call](Request& r) { return detail::written<Answer>(call(r)); };
    Route route(std::move(method), std::move(path), std::move(name), std::move(answering));
    if constexpr (!std::is_same_v<Answer, Response>) route.answer_record = &Answer::record();
    if constexpr (detail::IsJsonBody<Body>::value) {
        route.body = BodyBinding{&Body::record(),
                                 [](Json&& checked) { return std::any(Body::record().read(std::move(checked))); }};
    } else if constexpr (detail::IsFormBody<Body>::value) {
        route.form = FormBinding{&Body::form_fields(),
                                 [](Form&& form) { return std::any(Body::from_form(std::move(form))); }};
    } else {
        static_assert(std::is_same_v<Body, NoBody>, "A body is NoBody, a JSON record or a form");
    }
    return route;
}

}  // namespace image_server::http
