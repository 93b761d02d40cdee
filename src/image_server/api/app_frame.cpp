/*
 * Assembles the parts of the API application that need no services: its title, version and
 * description, the cross-origin policy, and the two key schemes for the API description.
 * prepare_application puts the policy, the error handlers, the schemes and the documentation
 * routes onto an application.
 */
#include "image_server/api/app_frame.hpp"

#include "image_server/api/errors.hpp"
#include "image_server/core/version.hpp"
#include "image_server/http/openapi.hpp"

namespace image_server::api {

http::AppInfo app_info() { return {DISPLAY_NAME, __version__, APP_DESCRIPTION}; }

http::CorsPolicy cors_policy(const std::vector<std::string>& cors_origins) {
    return {.allow_origins = cors_origins,
            .allow_methods = {"GET", "POST", "DELETE", "OPTIONS"},
            .allow_headers = {"Authorization", "Content-Type", "X-API-Key"},
            .max_age_seconds = 600};
}

Json api_key_security_schemes() {
    return Json{{"HTTPBearer", {{"type", "http"}, {"scheme", "bearer"}}},
                {"APIKeyHeader", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-API-Key"}}}};
}

// These names have to match the keys of api_key_security_schemes, because the description refers
// to the schemes by name.
std::vector<std::string> api_key_security() { return {"HTTPBearer", "APIKeyHeader"}; }

void prepare_application(http::Application& app, const std::vector<std::string>& cors_origins,
                         const std::filesystem::path& docs_dir) {
    app.set_cors(cors_policy(cors_origins));
    install_error_handlers(app);
    app.set_security_schemes(api_key_security_schemes());
    app.include(http::docs_router(docs_dir));
}

}  // namespace image_server::api
