/*
 * The query is decoded once at construction, while path and query string are re-split from the raw
 * target on each call. Lookups that need the application throw std::logic_error when none was
 * given.
 */
#include "image_server/http/request.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "image_server/http/app.hpp"
#include "image_server/util/text.hpp"

namespace image_server::http {

namespace {
// Compares header names without regard to ASCII case; differing lengths fail at once.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

Request::Request(RequestHead head, const Application* app) : head_(std::move(head)), app_(app) {
    query_ = parse_query(query_string());
}

void Request::release_body() {
    // The capacity is recorded before the swap, so body_capacity still reports the freed size.
    // Swapping with an empty string gives the memory back, which clear() would keep.
    released_body_bytes_ = body_capacity();
    std::string().swap(body_);
}

std::string_view Request::path() const { return split_target(head_.target).first; }
std::string_view Request::query_string() const { return split_target(head_.target).second; }

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [n, v] : head_.headers)
        if (same_name(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::string Request::header_or_empty(std::string_view name) const {
    return std::string(header(name).value_or(""));
}

std::string Request::media_type() const {
    std::string_view value = header("content-type").value_or("");
    value = value.substr(0, value.find(';'));
    return util::to_lower(util::trim(value));
}

std::string Request::base_url() const {
    auto host = header("host");
    // A Host header of only spaces counts as absent, and the connection's local address is used
    // instead.
    std::string authority = host && !util::trim(*host).empty() ? std::string(util::trim(*host))
                                                               : head_.local_address;
    return head_.scheme + "://" + authority;
}

std::string Request::url_for(const std::string& route_name, const TextPairs& path_params) const {
    const Route* route = app().find_route(route_name);
    if (!route) throw std::invalid_argument("No route named '" + route_name + "'");
    return base_url() + route->path.format(path_params);
}

bool Request::client_disconnected() const {
    if (head_.socket < 0) return false;
    char byte;
    for (;;) {
        // MSG_PEEK leaves any byte for the real reader, and MSG_DONTWAIT keeps the check from
        // blocking.
        ssize_t n = ::recv(head_.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return false;
        // Zero bytes means the client shut down its side in order.
        if (n == 0) return true;
        if (errno == EINTR) continue;
        // EAGAIN means the socket is open with nothing to read; any other error, a reset for
        // instance, counts as gone.
        return !(errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

const Application& Request::app() const {
    if (!app_) throw std::logic_error("The request belongs to no application");
    return *app_;
}

AppState& Request::app_state() const { return app().state(); }

std::string Request::path_param(std::string_view name) const {
    for (const auto& [n, v] : path_params_)
        if (n == name) return v;
    throw std::invalid_argument("No path parameter '" + std::string(name) + "'");
}

const Json& Request::param(const std::string& name) const {
    // A static null lets a missing name return a reference without adding anything to params_.
    static const Json null_value;
    auto it = params_.find(name);
    return it == params_.end() ? null_value : *it;
}

}  // namespace image_server::http
