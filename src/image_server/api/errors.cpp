/*
 * Shapes every failure into one JSON error body. error_type maps a status to its type, error_body
 * builds the {"error": {...}} object, and invalid_parameter turns the first validation issue into
 * a 400 ApiError. install_error_handlers registers one handler per exception kind plus a
 * catch-all, and each of them renders through answer. answer returns error_body as a JSON response
 * carrying the same status.
 */
#include "image_server/api/errors.hpp"

#include "image_server/core/log.hpp"
#include "image_server/util/text.hpp"

namespace image_server::api {

namespace {

Json text_or_null(const std::optional<std::string>& value) {
    // An empty code becomes null just like an absent one, whereas error_body keeps an empty param
    // as text.
    return value && !value->empty() ? Json(*value) : Json();
}

http::Response answer(int status, const std::string& message, const std::optional<std::string>& code,
                      const std::optional<std::string>& param) {
    return http::Response::json(error_body(status, message, code, param), status);
}

}  // namespace

std::string error_type(int status) {
    switch (status) {
        case 400:
        case 413:
        case 422: return "invalid_request_error";
        case 401: return "authentication_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 409: return "conflict_error";
        case 429: return "rate_limit_error";
        // Any status not listed, 500 or 502 for example, falls through to server_error.
        default: return "server_error";
    }
}

Json error_body(int status, const std::string& message, const std::optional<std::string>& code,
                const std::optional<std::string>& param) {
    return Json{{"error",
                 {{"message", message},
                  {"type", error_type(status)},
                  {"code", text_or_null(code)},
                  {"param", param ? Json(*param) : Json()}}}};
}

ApiError invalid_parameter(const std::vector<http::ValidationIssue>& issues) {
    std::vector<std::string> parts;
    std::string message = "Invalid request";
    if (!issues.empty()) {
        // Only the first issue is reported. Location parts that name a request section are
        // dropped, so ["body", "prompt"] gives param "prompt" and the message "prompt: <issue
        // message>".
        for (const auto& part : issues.front().location)
            if (part != "body" && part != "query" && part != "path") parts.push_back(part);
        if (!issues.front().message.empty()) message = issues.front().message;
    }
    // A location made only of section names, such as ["body"], leaves no param: the message stands
    // alone and the body's param is null.
    if (parts.empty()) return ApiError(400, message, "invalid_parameter");
    std::string param = util::join(parts, ".");
    return ApiError(400, param + ": " + message, "invalid_parameter", param);
}

Json error_body_schema() {
    Json nullable_text{{"anyOf", Json::array({{{"type", "string"}}, {{"type", "null"}}})}};
    Json error{{"type", "object"},
               {"properties",
                {{"message", {{"type", "string"}}},
                 {"type", {{"type", "string"}}},
                 {"code", nullable_text},
                 {"param", nullable_text}}},
               {"required", Json::array({"message", "type", "code", "param"})}};
    return Json{{"type", "object"},
                {"title", "ErrorResponse"},
                {"properties", {{"error", std::move(error)}}},
                {"required", Json::array({"error"})}};
}

void install_error_handlers(http::Application& app) {
    app.set_error_schema(error_body_schema());
    app.on_error<ApiError>([](const http::Request&, const ApiError& e) {
        auto r = answer(e.status(), e.message(), e.code(), e.param());
        // Only 401 refusals carry the bearer challenge header; other ApiError statuses go out
        // without it.
        if (e.status() == 401) r.set_header("WWW-Authenticate", "Bearer");
        return r;
    });
    app.on_error<http::RequestValidationError>([](const http::Request&, const http::RequestValidationError& e) {
        auto refusal = invalid_parameter(e.issues());
        // The refusal is built only for its message, code and param; the response is written here
        // with status 400.
        return answer(400, refusal.message(), refusal.code(), refusal.param());
    });
    app.on_error<http::HttpException>([](const http::Request&, const http::HttpException& e) {
        // Layer errors keep their own status and detail, with null code and param; any headers on
        // the exception are not copied.
        return answer(e.status(), e.detail(), std::nullopt, std::nullopt);
    });
    app.on_unhandled([](const http::Request&, std::exception_ptr failure) {
        // The static logger is looked up once, on the first unhandled failure, and reused
        // afterwards.
        static const auto logger = log::get("image_server.api.errors");
        log::log_with_error(logger, log::Level::err, "Unhandled error", failure);
        // The client gets a fixed message; the failure itself goes only to the log.
        return answer(500, "Internal server error", "internal_error", std::nullopt);
    });
}

}  // namespace image_server::api
