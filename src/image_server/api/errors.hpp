// The one JSON error body of the API, and the error handlers that give every failure that
// body: ApiError, validation failures, the web layer's own HTTP errors and everything else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image_server/core/errors.hpp"
#include "image_server/http/app.hpp"
#include "image_server/http/errors.hpp"
#include "image_server/util/json.hpp"

namespace image_server::api {

// The error "type" of a status: 400, 413 and 422 "invalid_request_error", 401
// "authentication_error", 403 "permission_error", 404 "not_found_error", 409 "conflict_error",
// 429 "rate_limit_error", any other "server_error".
std::string error_type(int status);

// {"error": {"message", "type", "code", "param"}}; an absent (or empty) code and an absent
// param are null.
Json error_body(int status, const std::string& message, const std::optional<std::string>& code = std::nullopt,
                const std::optional<std::string>& param = std::nullopt);

// The 400 "invalid_parameter" refusal for the first of `issues`: its location without the
// parts "body", "query" and "path", joined by "." as param, and "param: message" (the message
// alone without a param; "Invalid request" when there is none).
ApiError invalid_parameter(const std::vector<http::ValidationIssue>& issues);

// The JSON Schema of the error body, for the API description.
Json error_body_schema();

// Registers the four handlers on `app` (and the error body's schema): ApiError (its status and body, "WWW-Authenticate:
// Bearer" on 401), validation failures (invalid_parameter), HTTP errors of the layer (their
// status and detail, code and param null, their headers dropped) and any other failure (500
// "internal_error", logged as "Unhandled error" on "image_server.api.errors").
void install_error_handlers(http::Application& app);

}  // namespace image_server::api
