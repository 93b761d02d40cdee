/*
 * Factory functions fill one body form of a Response: a JSON value, text, a file path, or nothing
 * for a redirect. JSON, file and redirect answers leave status 0 for the route's success status,
 * and headers are matched without regard to case.
 */
#include "image_server/http/response.hpp"

#include "image_server/platform/unique_fd.hpp"
#include "image_server/util/text.hpp"

namespace image_server::http {

Response Response::json(Json value, int status) {
    Response r;
    r.status = status;
    r.json_body = std::move(value);
    return r;
}

Response Response::text(int status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

Response Response::html(std::string body, const std::string& cache_control) {
    // HTML always gets status 200, unlike json, which defers to the route.
    Response r = text(200, "text/html; charset=utf-8", std::move(body));
    r.set_header("Cache-Control", cache_control);
    return r;
}

Response Response::file(std::filesystem::path path, std::string content_type, TextPairs extra_headers) {
    Response r;
    r.file_path = std::move(path);
    r.content_type = std::move(content_type);
    r.headers = std::move(extra_headers);
    return r;
}

Response Response::redirect(const std::string& location, int status) {
    Response r;
    r.status = status;
    r.set_header("Location", location);
    return r;
}

void Response::set_header(const std::string& name, std::string value) {
    // Every spelling of the name is dropped first, then the header is appended, so a replaced
    // header moves to the end of the list.
    std::erase_if(headers, [&](const auto& h) { return util::to_lower(h.first) == util::to_lower(name); });
    headers.emplace_back(name, std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (util::to_lower(n) == util::to_lower(name)) return v;
    return std::nullopt;
}

}  // namespace image_server::http
