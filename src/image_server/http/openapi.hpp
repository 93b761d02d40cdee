// The API description (OpenAPI 3.1) made from the route table, and the documentation pages
// that show it. The pages' scripts and styles are files shipped with the program, so they work
// without internet.
#pragma once

#include <filesystem>
#include <string>

#include "image_server/http/app.hpp"
#include "image_server/http/router.hpp"

namespace image_server::http {

// Every route that is not hidden, in the order of the table; `server_url` is the address the
// document names as its server.
Json openapi_document(const Application& app, const std::string& server_url);

// GET /openapi.json (of the application the router is included in), /docs (Swagger UI),
// /redoc (ReDoc) and the pages' files from `docs_dir` ("swagger-ui-bundle.js",
// "swagger-ui.css", "redoc.standalone.js"), all hidden.
Router docs_router(const std::filesystem::path& docs_dir);

}  // namespace image_server::http
