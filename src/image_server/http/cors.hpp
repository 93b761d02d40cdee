// Cross-origin permissions: preflight requests answered by the layer itself, and the
// permission headers on the answers to allowed origins. Credentials are never allowed, so an
// allowed origin is either every origin ("*", written as such) or one of a fixed list (written
// back as the request's Origin, with "Vary: Origin").
#pragma once

#include <string>
#include <vector>

#include "image_server/http/request.hpp"
#include "image_server/http/response.hpp"

namespace image_server::http {

struct CorsPolicy {
    // "*" among them allows every origin.
    std::vector<std::string> allow_origins;
    std::vector<std::string> allow_methods;
    std::vector<std::string> allow_headers;
    int max_age_seconds = 600;
};

class Cors {
public:
    explicit Cors(CorsPolicy policy);

    // An OPTIONS request with an Origin and an Access-Control-Request-Method header.
    static bool is_preflight(const Request& request);

    // The answer to a preflight: 200 with the permission headers, or HttpException 400 naming
    // what is not allowed ("Disallowed CORS origin, method").
    Response preflight(const Request& request) const;

    // Adds the permission headers to the answer of an ordinary request from an allowed origin.
    void decorate(const Request& request, Response& response) const;

private:
    bool origin_allowed(const std::string& origin) const;
    CorsPolicy policy_;
    bool any_origin_ = false;
};

}  // namespace image_server::http
