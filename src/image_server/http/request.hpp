// One request as a handler sees it.
#pragma once

#include <algorithm>
#include <any>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "image_server/http/params.hpp"
#include "image_server/util/json.hpp"

namespace image_server::http {

class Application;
class Route;

// What the application keeps for its handlers (the API's context, for instance): a type of
// the application's own, derived from this one.
class AppState {
public:
    virtual ~AppState() = default;
};

// The head of a request as the server read it.
struct RequestHead {
    std::string method;
    std::string target;  // raw path and query, as sent
    TextPairs headers;   // as sent, in order
    std::string scheme = "http";
    // The address and port the connection came in on ("127.0.0.1:9810"), for requests without
    // a Host header.
    std::string local_address;
    // The connection's socket, for the disconnect check; -1 when there is none.
    int socket = -1;
};

class Request {
public:
    explicit Request(RequestHead head, const Application* app = nullptr);

    const std::string& method() const { return head_.method; }
    const std::string& target() const { return head_.target; }
    // The raw path (not decoded) and the raw query string.
    std::string_view path() const;
    std::string_view query_string() const;
    // The decoded query pairs, in order.
    const TextPairs& query() const { return query_; }

    // The first header of that name (names compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
    // The same, or empty text when absent.
    std::string header_or_empty(std::string_view name) const;
    const TextPairs& headers() const { return head_.headers; }
    // The media type of the body, lower case, without parameters ("application/json").
    std::string media_type() const;

    const std::string& body() const { return body_; }
    void set_body(std::string body) { body_ = std::move(body); }
    // Lets the body go once what the route reads of it is parsed: the text is not held beside
    // its document while the request is handled.
    void release_body();
    // The memory the body took, also once it was let go (the server gives memory back to the
    // system after large bodies).
    std::size_t body_capacity() const { return std::max(body_.capacity(), released_body_bytes_); }

    // The scheme, host and port the client addressed ("http://127.0.0.1:9810"): from the Host
    // header, else the address of the connection.
    std::string base_url() const;
    // The absolute URL of the route named `route_name` with its path parameters filled in.
    std::string url_for(const std::string& route_name, const TextPairs& path_params) const;

    // True once the client has gone: its side of the connection is closed or reset. Bytes the
    // client sent ahead (a pipelined request) do not count as gone. Never waits.
    bool client_disconnected() const;

    const Application& app() const;
    // The application's state as its own type (std::bad_cast for another type).
    template <class T>
    T& state() const {
        return dynamic_cast<T&>(app_state());
    }

    // Filled by the application as it handles the request.
    // The decoded path parameters of the matched route.
    const TextPairs& path_params() const { return path_params_; }
    std::string path_param(std::string_view name) const;
    // The validated value of a path or query parameter (null when the route declares none).
    const Json& param(const std::string& name) const;
    // Why the route's head check refused the request (null: it did not, or the route has none).
    std::exception_ptr head_refusal() const { return head_refusal_; }
    // True when the route's head check let the request in (its API key): its body is the
    // route's business. Bodies of every other request (refused, of no route, of a route open to
    // all) are read without anyone having been let in.
    bool admitted() const { return admitted_; }
    // The parsed JSON body, when the route takes one and the body is JSON: what the route's
    // record reads of it, until the body is validated.
    const std::optional<Json>& json() const { return json_; }
    // The body the route declares, validated: its JSON record or its bound form.
    template <class T>
    T& body_record() {
        return std::any_cast<T&>(body_record_);
    }

private:
    friend class Application;
    AppState& app_state() const;

    RequestHead head_;
    const Application* app_;
    TextPairs query_;
    std::string body_;
    std::size_t released_body_bytes_ = 0;
    TextPairs path_params_;
    // The route found for the request's method and path (null: none), once `routed_`.
    const Route* route_ = nullptr;
    bool path_found_ = false;  // some route has the path, with another method
    bool routed_ = false;
    std::exception_ptr head_refusal_;
    bool admitted_ = false;
    Json params_ = Json::object();
    std::optional<Json> json_;
    std::any body_record_;
};

}  // namespace image_server::http
