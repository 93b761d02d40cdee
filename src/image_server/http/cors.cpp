/*
 * Answers cross-origin requests from one normalised policy. The constructor notes whether "*" is
 * among the origins, adds the safelisted request headers to the allowed ones and sorts them; after
 * that the object is only read. The application calls is_preflight to choose between preflight,
 * which checks origin, requested method and requested headers and answers 200 or throws a 400, and
 * decorate, which adds the Allow-Origin header to any other answer.
 */
#include "image_server/http/cors.hpp"

#include <algorithm>

#include "image_server/http/errors.hpp"
#include "image_server/util/text.hpp"

namespace image_server::http {

namespace {
// Request headers a browser may send without asking.
const std::vector<std::string> SAFELISTED_HEADERS{"Accept", "Accept-Language", "Content-Language",
                                                  "Content-Type"};

// Both sides are lower-cased, so "content-type" in a request matches "Content-Type" in the policy.
bool contains_icase(const std::vector<std::string>& list, std::string_view value) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& item) { return util::to_lower(item) == util::to_lower(value); });
}
}  // namespace

Cors::Cors(CorsPolicy policy) : policy_(std::move(policy)) {
    any_origin_ = std::find(policy_.allow_origins.begin(), policy_.allow_origins.end(), "*") !=
                  policy_.allow_origins.end();
    // Merging the safelisted headers means a preflight naming only those is never refused, and
    // they are listed in Access-Control-Allow-Headers; a header the policy already has, in any
    // case, is not added twice.
    for (const auto& h : SAFELISTED_HEADERS)
        if (!contains_icase(policy_.allow_headers, h)) policy_.allow_headers.push_back(h);
    // A byte-order sort, so upper-case names come before lower-case ones in the written header.
    std::sort(policy_.allow_headers.begin(), policy_.allow_headers.end());
}

bool Cors::is_preflight(const Request& request) {
    return request.method() == "OPTIONS" && request.header("origin") &&
           request.header("access-control-request-method");
}

bool Cors::origin_allowed(const std::string& origin) const {
    if (any_origin_) return true;
    return std::find(policy_.allow_origins.begin(), policy_.allow_origins.end(), origin) !=
           policy_.allow_origins.end();
}

Response Cors::preflight(const Request& request) const {
    std::string origin = request.header_or_empty("origin");
    std::vector<std::string> refused;
    // Every check runs before throwing, so the message names each refused part at once, as in
    // "Disallowed CORS origin, headers".
    if (!origin_allowed(origin)) refused.push_back("origin");
    if (!contains_icase(policy_.allow_methods, request.header_or_empty("access-control-request-method")))
        refused.push_back("method");
    // The requested headers are comma-separated; empty items (from "a,,b") are skipped, and one
    // refused header is enough to refuse them all.
    for (const auto& h : util::split(request.header_or_empty("access-control-request-headers"), ',')) {
        auto name = util::trim(h);
        if (!name.empty() && !contains_icase(policy_.allow_headers, name)) {
            refused.push_back("headers");
            break;
        }
    }
    if (!refused.empty()) throw HttpException(400, "Disallowed CORS " + util::join(refused, ", "));

    Response r = Response::text(200, "text/plain; charset=utf-8", "OK");
    // With "*" the answer is the same for every origin, so no Vary header is needed.
    if (any_origin_) {
        r.set_header("Access-Control-Allow-Origin", "*");
    } else {
        r.set_header("Access-Control-Allow-Origin", origin);
        r.set_header("Vary", "Origin");
    }
    r.set_header("Access-Control-Allow-Methods", util::join(policy_.allow_methods, ", "));
    r.set_header("Access-Control-Allow-Headers", util::join(policy_.allow_headers, ", "));
    r.set_header("Access-Control-Max-Age", std::to_string(policy_.max_age_seconds));
    return r;
}

void Cors::decorate(const Request& request, Response& response) const {
    auto origin = request.header("origin");
    // A request without Origin is not cross-origin and gets no permission headers.
    if (!origin) return;
    if (any_origin_) {
        response.set_header("Access-Control-Allow-Origin", "*");
    } else if (origin_allowed(std::string(*origin))) {
        response.set_header("Access-Control-Allow-Origin", std::string(*origin));
        response.set_header("Vary", "Origin");
    }
}

}  // namespace image_server::http
