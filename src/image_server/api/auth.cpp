/*
 * Checks a request's API key and builds routers that demand it. check_api_key does the comparison.
 * check_api_key_head and require_api_key both pass it the key from the request's service settings.
 * keyed_router attaches that check twice, as a route dependency and as a head check.
 */
#include "image_server/api/auth.hpp"

#include "image_server/api/app_frame.hpp"
#include "image_server/api/state.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"

namespace image_server::api {

void check_api_key(const http::Request& request, std::string_view expected) {
    std::string header = request.header_or_empty("authorization");
    auto space = header.find(' ');
    std::string scheme = header.substr(0, space);
    // Without a space, the whole header is the scheme and the token stays empty, so
    // "Authorization: abc" falls back to X-API-Key.
    std::string token = space == std::string::npos ? std::string() : header.substr(space + 1);
    if (util::to_lower(scheme) != "bearer" || token.empty()) token = request.header_or_empty("x-api-key");
    if (token.empty())
        throw ApiError(401, "Missing API key. Send 'Authorization: Bearer <key>'.", "missing_api_key");
    bool match = util::constant_time_equal(util::trim(token), expected);
    // A token of only spaces trims to empty and would equal an empty key; the expected.empty()
    // test refuses that case too.
    if (!match || expected.empty()) throw ApiError(401, "Invalid API key.", "invalid_api_key");
}

async::Task<void> require_api_key(http::Request& request) {
    check_api_key_head(request);
    co_return;
}

void check_api_key_head(const http::Request& request) {
    check_api_key(request, services(request).settings.api_key);
}

http::Router keyed_router(std::string prefix) {
    return http::Router(std::move(prefix), {require_api_key}, api_key_security(), check_api_key_head);
}

}  // namespace image_server::api
