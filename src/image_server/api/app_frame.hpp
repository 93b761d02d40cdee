// The parts of the API application that need no services: its title and description, the
// cross-origin layer built from the settings, the error handlers, the security schemes and the
// documentation pages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "image_server/http/app.hpp"
#include "image_server/http/cors.hpp"

namespace image_server::api {

inline constexpr const char* APP_DESCRIPTION =
    "OpenAI-compatible image generation running on this machine's GPU. "
    "Authenticate with `Authorization: Bearer <api key>`.";

// Title "Tessivrane Image Server", the package version and APP_DESCRIPTION.
http::AppInfo app_info();

// `cors_origins` ("*" for any), methods GET, POST, DELETE and OPTIONS, request headers
// Authorization, Content-Type and X-API-Key; no credentials, no exposed headers, no
// private-network access; preflights cached for 600 seconds.
http::CorsPolicy cors_policy(const std::vector<std::string>& cors_origins);

// The security schemes the key check accepts, for the API description, and their names.
Json api_key_security_schemes();
std::vector<std::string> api_key_security();

// Cross-origin layer, error handlers, security schemes and the documentation routes (their
// files from `docs_dir`) on `app`.
void prepare_application(http::Application& app, const std::vector<std::string>& cors_origins,
                         const std::filesystem::path& docs_dir);

}  // namespace image_server::api
