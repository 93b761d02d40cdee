/*
 * Builds an OpenAPI 3.1 description of the application's routes and serves it with Swagger UI and
 * ReDoc pages. openapi_document walks the routes in order, skipping hidden ones, and calls
 * operation for each; every operation fills one shared components object through the schemas'
 * collect, and names records only by $ref. Error answers are described only when the application
 * has an error schema. docs_router returns a router of hidden routes: the JSON document, the two
 * HTML pages and the static assets read from docs_dir.
 */
#include "image_server/http/openapi.hpp"

#include <algorithm>
#include <map>

#include "image_server/util/text.hpp"

namespace image_server::http {

namespace {

// Only a reference: the schema itself must be put into components by collect.
Json ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }

Json json_content(Json schema) { return Json{{"application/json", {{"schema", std::move(schema)}}}}; }

// An empty string means no description, so an empty description and a missing one are alike.
std::string described(const std::vector<std::pair<std::string, std::string>>& texts, const std::string& name) {
    for (const auto& [n, text] : texts)
        if (n == name) return text;
    return {};
}

// Path parameters first, in path order, each a required string; then query parameters, each
// optional with its default. Named schemas used by query parameters go into components.
Json parameters(const Route& route, Json& components) {
    Json out = Json::array();
    for (const auto& name : route.path.names()) {
        Json p{{"name", name},
               {"in", "path"},
               {"required", true},
               {"schema", {{"type", "string"}, {"title", title_from_name(name)}}}};
        if (auto text = described(route.path_descriptions, name); !text.empty()) p["description"] = text;
        out.push_back(std::move(p));
    }
    for (const auto& q : route.query_params) {
        Json schema = q.schema.json_schema();
        q.schema.collect(components);
        // Title and default are set on the copy of the schema, so they overwrite any the schema
        // already has.
        schema["title"] = title_from_name(q.name);
        schema["default"] = q.default_value;
        Json p{{"name", q.name}, {"in", "query"}, {"required", false}, {"schema", std::move(schema)}};
        if (!q.description.empty()) p["description"] = q.description;
        out.push_back(std::move(p));
    }
    return out;
}

// Every error answer of the route, by status: those that follow from its declarations, then
// its own. Path parameters are any text of one segment, so they alone never fail.
std::map<int, std::vector<std::string>> error_answers(const Route& route) {
    // The map keeps statuses in ascending order; add drops a reason already given for its status,
    // so two refusals with the same status and reason appear once. For a route with a body, a
    // refusal 404 and no security, the statuses are 400, 404, 413 and 500.
    std::map<int, std::vector<std::string>> out;
    auto add = [&out](int status, const std::string& reason) {
        auto& reasons = out[status];
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
    };
    // Only a route that validates something can fail validation; path parameters alone never do.
    if (route.body || !route.query_params.empty())
        add(400, "A parameter or the body does not fit its declaration.");
    // Every route has a body limit, a route that takes no body included: a body over it is
    // refused before the route runs.
    add(413, "The body is larger than " + std::to_string(route.body_limit) + " bytes.");
    // A route with any security scheme may be refused for its key.
    if (!route.security.empty()) add(401, "Missing or invalid API key.");
    for (const auto& refusal : route.refusals) add(refusal.status, refusal.reason);
    add(500, "An unexpected failure.");
    return out;
}

Json operation(const Application& app, const Route& route, Json& components) {
    Json op = Json::object();
    // Without a summary the route's name is turned into a title.
    op["summary"] = route.summary.empty() ? title_from_name(route.name) : route.summary;
    if (!route.description.empty()) op["description"] = route.description;
    op["operationId"] = route.name;
    Json params = parameters(route, components);
    if (!params.empty()) op["parameters"] = std::move(params);
    if (route.body) {
        route.body->record->collect(components);
        // The body is always described as required JSON, by reference to its record's name.
        op["requestBody"] = {{"required", true}, {"content", json_content(ref(route.body->record->name()))}};
    }

    Json responses = Json::object();
    // Without an answer record the success content is the empty schema, which allows any JSON.
    Json answer = Json::object();
    if (route.answer_record) {
        route.answer_record->collect(components);
        answer = ref(route.answer_record->name());
    }
    // Keyed by the route's own success status, such as "201", not always "200".
    responses[std::to_string(route.status)] = {{"description", "Successful Response"},
                                               {"content", json_content(std::move(answer))}};
    if (!app.error_schema().is_null()) {
        // Written for each operation, always with the same value, so components holds it once.
        components["ErrorResponse"] = app.error_schema();
        // The reasons for one status are joined into one description, separated by spaces.
        for (const auto& [status, reasons] : error_answers(route))
            responses[std::to_string(status)] = {{"description", util::join(reasons, " ")},
                                                 {"content", json_content(ref("ErrorResponse"))}};
    }
    op["responses"] = std::move(responses);
    if (!route.security.empty()) {
        // Each scheme alone is enough.
        Json security = Json::array();
        for (const auto& scheme : route.security) security.push_back({{scheme, Json::array()}});
        op["security"] = std::move(security);
    }
    return op;
}

// The title is HTML-escaped because the page is built by joining text; the asset paths are those
// docs_router registers.
std::string swagger_page(const std::string& title) {
    return R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>)" + util::html_escape(title) + R"( - Swagger UI</title>
<link rel="stylesheet" href="/docs/swagger-ui.css">
</head>
<body>
<div id="swagger-ui"></div>
<script src="/docs/swagger-ui-bundle.js"></script>
<script>
window.ui = SwaggerUIBundle({
  url: "/openapi.json",
  dom_id: "#swagger-ui",
  layout: "BaseLayout",
  deepLinking: true,
  validatorUrl: null,
  presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset]
});
</script>
</body>
</html>
)";
}

std::string redoc_page(const std::string& title) {
    return R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" + util::html_escape(title) + R"( - ReDoc</title>
<style>body { margin: 0; padding: 0; }
/* The "API docs by" badge loads its logo from the internet: these pages stay on this server. */
a[href*="redocly.com"], a[href*="redoc.ly"] { display: none; }</style>
</head>
<body>
<redoc spec-url="/openapi.json"></redoc>
<script src="/redoc/redoc.standalone.js"></script>
</body>
</html>
)";
}

}  // namespace

Json openapi_document(const Application& app, const std::string& server_url) {
    Json components = Json::object();
    Json paths = Json::object();
    for (const auto& route : app.routes()) {
        if (route.hidden) continue;
        // OpenAPI path items take lower-case method keys; routes sharing a path share one path
        // item.
        paths[route.path.text()][util::to_lower(route.method)] = operation(app, route, components);
    }
    Json info{{"title", app.info().title}, {"version", app.info().version}};
    if (!app.info().description.empty()) info["description"] = app.info().description;
    Json doc{{"openapi", "3.1.0"},
             {"info", std::move(info)},
             {"servers", Json::array({{{"url", server_url}}})},
             {"paths", std::move(paths)}};
    // Components are filled during the walk over the paths, so they can only be added after it.
    Json all_components{{"schemas", std::move(components)}};
    // securitySchemes is written only when the application declares some.
    if (!app.security_schemes().empty()) all_components["securitySchemes"] = app.security_schemes();
    doc["components"] = std::move(all_components);
    return doc;
}

Router docs_router(const std::filesystem::path& docs_dir) {
    Router router;
    // Built anew for each request from the request's own application and base URL, so the servers
    // entry names the address the client used.
    router.add("GET", "/openapi.json", "openapi", [](Request& request) -> async::Task<Response> {
        co_return Response::json(openapi_document(request.app(), request.base_url()));
    }).hide();
    // The pages work without the internet and never ask another host for anything: their policy
    // allows this server alone (inline script and style for the pages' own set-up, blob: and
    // data: for what the libraries make in the browser).
    auto page = [](std::string html) {
        // no-cache makes the browser check the page again each time.
        Response response = Response::html(std::move(html), "no-cache");
        response.set_header("Content-Security-Policy",
                            "default-src 'self'; script-src 'self' 'unsafe-inline' blob:; "
                            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
                            "font-src 'self' data:; worker-src 'self' blob:; connect-src 'self'; "
                            "base-uri 'none'; form-action 'self'");
        return response;
    };
    router.add("GET", "/docs", "swagger_ui_html", [page](Request& request) -> async::Task<Response> {
        co_return page(swagger_page(request.app().info().title));
    }).hide();
    router.add("GET", "/redoc", "redoc_html", [page](Request& request) -> async::Task<Response> {
        co_return page(redoc_page(request.app().info().title));
    }).hide();
    struct Asset {
        const char* path;
        const char* file;
        const char* type;
    };
    // Static, so the table lives once; each asset's route name is its file name.
    static const Asset assets[] = {
        {"/docs/swagger-ui-bundle.js", "swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
        {"/docs/swagger-ui.css", "swagger-ui.css", "text/css; charset=utf-8"},
        {"/redoc/redoc.standalone.js", "redoc.standalone.js", "text/javascript; charset=utf-8"},
    };
    for (const auto& asset : assets) {
        auto path = docs_dir / asset.file;
        std::string type = asset.type;
        // Path and type are captured by value, so each handler keeps its own after the loop ends.
        router.add("GET", asset.path, asset.file, [path, type](Request&) -> async::Task<Response> {
            co_return Response::file(path, type, {{"Cache-Control", "no-cache"}});
        }).hide();
    }
    return router;
}

}  // namespace image_server::http
