/*
 * Builder methods change a Route in place and return it for chaining. Router stamps its own
 * dependencies, security names and head check onto each route it stores.
 */
#include "image_server/http/router.hpp"

namespace image_server::http {

Route::Route(std::string method_, std::string path_, std::string name_, Handler handler_)
    : method(std::move(method_)), path(std::move(path_)), name(std::move(name_)), handler(std::move(handler_)) {}

Route& Route::success(int s) {
    status = s;
    return *this;
}

Route& Route::hide() {
    hidden = true;
    return *this;
}

Route& Route::omit_nulls_in_answer() {
    omit_nulls = true;
    return *this;
}

Route& Route::query(std::string name_, Schema schema, Json default_value, std::string description_) {
    query_params.push_back({std::move(name_), std::move(schema), std::move(default_value), std::move(description_)});
    return *this;
}

Route& Route::limit(std::size_t n) {
    body_limit = n;
    return *this;
}

Route& Route::doc(std::string summary_, std::string description_) {
    summary = std::move(summary_);
    description = std::move(description_);
    return *this;
}

Route& Route::path_description(const std::string& param, std::string text) {
    path_descriptions.emplace_back(param, std::move(text));
    return *this;
}

Route& Route::refuses(const Refusals& more) {
    // Appends rather than replaces, so repeated calls add refusals in call order.
    refusals.insert(refusals.end(), more.begin(), more.end());
    return *this;
}

Router::Router(std::string prefix, std::vector<Dependency> dependencies, std::vector<std::string> security,
               HeadCheck head_check)
    : prefix_(std::move(prefix)),
      dependencies_(std::move(dependencies)),
      security_(std::move(security)),
      head_check_(std::move(head_check)) {}

Route& Router::push(Route route) {
    // These overwrite whatever the route carried, so every stored route takes the policy of its
    // router.
    route.dependencies = dependencies_;
    route.security = security_;
    route.head_check = head_check_;
    routes_.push_back(std::move(route));
    // The reference stays valid as more routes are added, because push_back on a std::deque keeps
    // existing elements in place, so builder calls can follow add().
    return routes_.back();
}

}  // namespace image_server::http
