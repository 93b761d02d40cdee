// The API key check of every "/v1" route but the file route.
#pragma once

#include <string>
#include <string_view>

#include "image_server/async/task.hpp"
#include "image_server/http/request.hpp"
#include "image_server/http/router.hpp"

namespace image_server::api {

// Admits a request that carries `expected`: the bearer token of "Authorization" when its scheme
// is "bearer" (any case) and the token is not empty, otherwise the "X-API-Key" header; trimmed
// of white space and compared in constant time. Refuses with ApiError 401 "missing_api_key" or
// "invalid_api_key". An empty `expected` matches nothing: a server without a key admits no one.
void check_api_key(const http::Request& request, std::string_view expected);

// The route dependency: check_api_key against the live settings' key (api::AppContext).
async::Task<void> require_api_key(http::Request& request);

// The same check as a route's head check: a request without the key has no large body read
// (see http::HeadCheck).
void check_api_key_head(const http::Request& request);

// A router whose routes need the key: the dependency and the head check above.
http::Router keyed_router(std::string prefix);

}  // namespace image_server::api
