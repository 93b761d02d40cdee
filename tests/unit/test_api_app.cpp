// The API's web conventions on a real server, with the server's own route table and stand-in
// handlers: routing, the order of body parsing, key check and validation, the error body, null
// members left out, cross-origin requests and the API description.
#include <gtest/gtest.h>

#include <cstdlib>

#include "image_server/api/app_frame.hpp"
#include "image_server/api/auth.hpp"
#include "image_server/api/errors.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/api/state.hpp"
#include "image_server/http/multipart.hpp"
#include "image_server/platform/process.hpp"
#include "served_app.hpp"
#include "services_world.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using api::GenerationParams;
using api::ImagesResponse;
using api::JobCreateRequest;
using http::Request;
using http::Response;
using test_support::call;
using test_support::RawAnswer;
using test_support::RawClient;
using test_support::request_text;
using test_support::ServedApp;

namespace {

// The key that TestApi puts into the settings, so every request signed with it passes the check;
// the key headers test refuses "TIS-test-key", so the comparison keeps case.
const std::string KEY = "tis-test-key";
using Headers = std::vector<std::pair<std::string, std::string>>;
// A single Authorization header with the bearer scheme; tests that need more headers copy it or
// add AUTH[0] to their own list.
const Headers AUTH{{"Authorization", "Bearer " + KEY}};

// A handler that answers what reached it.
http::Handler echo(std::string name) {
    // The name is captured by value because the returned handler outlives this call; the answer
    // carries the route's name, every path parameter and the raw "all" and "response_format"
    // parameters, so a test can read which route matched and with what.
    return [name](Request& r) -> async::Task<Response> {
        Json params = Json::object();
        for (const auto& [n, v] : r.path_params()) params[n] = v;
        co_return Response::json(Json{{"route", name}, {"params", params}, {"all", r.param("all")},
                                      {"response_format", r.param("response_format")}});
    };
}

// The server's own route table with stand-in handlers: each answers what reached it, or the
// failure a case needs, without the services behind the real handlers. GET /healthz and GET /
// keep their real handlers, which need no services.
api::RouteHandlers stand_ins() {
    // Each member set here is a coroutine returning a Task, and every body is just enough to show,
    // in its answer, what the route handed it.
    api::RouteHandlers h;
    // The answer has status "ready" and every other member empty; the answers test expects
    // "default_model":null to stay in this body, unlike the image and job answers.
    h.health = [](Request&) -> async::Task<http::Rendered<api::HealthReport>> {
        co_return http::Rendered<api::HealthReport>::of(api::HealthReport{.status = "ready"});
    };
    // Tells which value of "all" reached it.
    h.list_models = [](Request& r) -> async::Task<api::ModelList> {
        // The dump makes the bound value visible as text: "?all=yes" comes back as "true", and no
        // "all" at all as "false", the parameter's default.
        co_return api::ModelList{.object = r.param("all").dump()};
    };
    h.load_model = [](Request& r) -> async::Task<api::ModelLoaded> {
        co_return api::ModelLoaded{.model = r.path_param("model_id")};
    };
    h.unload_engine = [](Request&) -> async::Task<api::EngineUnloaded> { co_return api::EngineUnloaded{}; };
    // Model and size fall back to "default" and "auto" when the request leaves them out. The
    // single data entry has only its first member set, so the answers test can check that the two
    // empty members are dropped from the body.
    h.create_image = [](Request&, GenerationParams& p) -> async::Task<ImagesResponse> {
        ImagesResponse r;
        r.model = p.model.value_or("default");
        r.output_format = p.output_format;
        r.size = p.size.value_or("auto");
        r.data.push_back({"aGVsbG8=", std::nullopt, std::nullopt});
        co_return r;
    };
    // Names each image it was handed, and takes the prompt as its model.
    h.edit_image = [](Request&, api::EditForm& form) -> async::Task<ImagesResponse> {
        ImagesResponse r;
        r.model = form.params.prompt;
        // Each image's name lands in the url member. The edit forms test shows that parts named
        // "image" and "image[]" arrive here, while the "mask" part does not.
        for (const auto& image : form.images) r.data.push_back({std::nullopt, image.name, std::nullopt});
        co_return r;
    };
    // Tells the prompt and the number of images that reached it (as its id and queue position).
    h.create_job = [](Request&, JobCreateRequest& j) -> async::Task<api::JobResponse> {
        // Several tests read these two fields back: the prompt as the job's id, and the count of
        // images as its queue position.
        co_return api::JobResponse{.id = j.prompt, .queue_position = static_cast<std::int64_t>(j.images.size())};
    };
    h.get_job = [](Request& r) -> async::Task<api::JobResponse> {
        // The ApiError goes to the route's error handling, which turns it into a 404 body with
        // this message and code; the failures test checks that no www-authenticate header comes
        // with it.
        if (r.path_param("job_id") == "missing") throw ApiError(404, "No job 'missing'", "job_not_found");
        co_return api::JobResponse{.id = r.path_param("job_id")};
    };
    h.cancel_job = [](Request& r) -> async::Task<api::JobResponse> {
        co_return api::JobResponse{.id = r.path_param("job_id")};
    };
    h.delete_job = [](Request& r) -> async::Task<api::JobDeleted> {
        co_return api::JobDeleted{.id = r.path_param("job_id")};
    };
    h.setup_status = [](Request&) -> async::Task<api::SetupStatus> { co_return api::SetupStatus{}; };
    // Each answers a status whose one engine or model is the one named.
    h.setup_engine = [](Request&, api::SetupEngineRequest& b) -> async::Task<api::SetupStatus> {
        // The requested backend becomes the one engine's id, so a test reads back what the body
        // bound to.
        co_return api::SetupStatus{.engines = {{.id = b.backend}}};
    };
    h.setup_model = [](Request&, api::SetupModelRequest& b) -> async::Task<api::SetupStatus> {
        co_return api::SetupStatus{.models = {{.id = b.model}}};
    };
    h.setup_cancel = [](Request&) -> async::Task<api::SetupStatus> {
        // The exception is not an ApiError, so it comes out as the generic 500 body. The co_return
        // below makes the lambda a coroutine, so the throw lands in the task and is raised when
        // the route awaits it rather than when the handler is called.
        throw std::runtime_error("something broke");
        co_return api::SetupStatus{};
    };
    // The file route answers through echo, so a test can see that this route, and no other,
    // matched a file path.
    h.get_file = echo("get_file");
    return h;
}

// Members are built in declaration order: world first, then settings as a reference into the
// object world.make returns, then app. Because settings is a reference, a test can change the key
// after the server starts and the next request sees the change.
struct TestApi {
    // The application's context as the server builds it; the stand-in handlers never use it.
    test_support::ServicesWorld world;
    Settings& settings = world.make(test_support::machine(std::nullopt)).settings;
    http::Application app{api::app_info()};

    // By default every origin is allowed and the handlers come from stand_ins; the cross-origin
    // test passes a listed origin instead, and the body-release test passes its own handlers.
    explicit TestApi(std::vector<std::string> cors_origins = {"*"},
                     const api::RouteHandlers& handlers = stand_ins()) {
        // The key is set before the server starts serving, so even the first request is checked
        // against KEY.
        settings.api_key = KEY;
        auto installer = std::make_shared<Installer>(world.svc, world.loop);
        // The route table is given shared application state built on the world's services and a
        // fresh Installer, though none of the handlers from stand_ins read it.
        app.set_state(std::make_shared<api::AppContext>(world.svc, installer));
        // Besides the cross-origin rules, this points the docs pages at the shipped directory; the
        // description test fetches its script and style files from the server.
        api::prepare_application(app, cors_origins, IMAGE_SERVER_SHIPPED_DIR "/docs");
        api::include_routes(app, handlers);
    }
};

// The fourteen operations of the API description, in order.
const std::vector<std::pair<std::string, std::string>> OPERATIONS{
    {"GET", "/v1/health"},
    {"GET", "/v1/models"},
    {"POST", "/v1/models/m/load"},
    {"POST", "/v1/engine/unload"},
    {"POST", "/v1/images/generations"},
    {"POST", "/v1/images/edits"},
    {"POST", "/v1/jobs"},
    {"GET", "/v1/jobs/j"},
    {"POST", "/v1/jobs/j/cancel"},
    {"DELETE", "/v1/jobs/j"},
    {"GET", "/v1/setup"},
    {"POST", "/v1/setup/engine"},
    {"POST", "/v1/setup/model"},
    {"POST", "/v1/setup/cancel"},
};

// Every error body has the shape {"error":{message,type,code,param}}; this reaches into it. On a
// body without "error" it gives whatever the Json library returns for a missing member.
Json error_of(const RawAnswer& a) { return a.json()["error"]; }

// The headers are taken by value, so adding the JSON content type never alters the caller's list,
// such as AUTH.
RawAnswer post_json(int port, const std::string& target, const std::string& body, Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call(port, "POST", target, headers, body);
}

}  // namespace

TEST(ApiApp, UnknownPathsAndMethodsHaveTheirExactBodies) {
    TestApi api;
    ServedApp served(api.app);
    auto missing = call(served.port(), "GET", "/v1/nothing", AUTH);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":{"message":"Not Found","type":"not_found_error","code":null,"param":null}})");
    // /v1/jobs/{job_id} exists for GET and DELETE only, so a POST matches the path but not the
    // method, and the answer is 405 rather than 404.
    auto wrong = call(served.port(), "POST", "/v1/jobs/abc", AUTH);
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body,
              R"({"error":{"message":"Method Not Allowed","type":"server_error","code":null,"param":null}})");
    EXPECT_FALSE(wrong.has_header("allow"));
    // A trailing slash is neither stripped nor redirected; the path must match exactly.
    EXPECT_EQ(call(served.port(), "GET", "/v1/health/", AUTH).status, 404);
    // The first registered route wins; the file route needs no key.
    EXPECT_EQ(call(served.port(), "GET", "/v1/files/j/0.png").json()["route"], "get_file");
    EXPECT_EQ(call(served.port(), "GET", "/healthz").body, R"({"status":"ok"})");
    // A GET / whose Accept names HTML is sent on to the UI with a temporary redirect.
    auto browser = call(served.port(), "GET", "/", {{"Accept", "text/html,application/xhtml+xml"}});
    EXPECT_EQ(browser.status, 307);
    EXPECT_EQ(browser.header("location"), "/ui");
}

TEST(ApiApp, EveryKeyedRouteRefusesARequestWithoutAKeyBeforeItsParameters) {
    TestApi api;
    ServedApp served(api.app);
    // Each operation is called with no headers and no body; all must be refused for the key, even
    // those whose body or parameters would fail too.
    for (const auto& [method, target] : OPERATIONS) {
        auto a = call(served.port(), method, target);
        EXPECT_EQ(a.status, 401) << method << " " << target;
        EXPECT_EQ(a.header("www-authenticate"), "Bearer");
        EXPECT_EQ(a.body,
                  R"({"error":{"message":"Missing API key. Send 'Authorization: Bearer <key>'.",)"
                  R"("type":"authentication_error","code":"missing_api_key","param":null}})");
    }
    // A query parameter that would fail validation still gets 401, so the key check runs before
    // query validation.
    EXPECT_EQ(call(served.port(), "GET", "/v1/jobs/missing?response_format=bad").status, 401);
    EXPECT_EQ(call(served.port(), "GET", "/v1/models?all=maybe").status, 401);
    // Valid JSON of any shape without a key: 401.
    EXPECT_EQ(post_json(served.port(), "/v1/images/generations", R"({"n":99})").status, 401);
    EXPECT_EQ(post_json(served.port(), "/v1/setup/engine", "[1,2]").status, 401);
}

TEST(ApiApp, JsonBodiesAreParsedBeforeTheKeyCheck) {
    TestApi api;
    ServedApp served(api.app);
    for (const char* target : {"/v1/images/generations", "/v1/jobs", "/v1/setup/engine", "/v1/setup/model"}) {
        // The body breaks off after the colon, so it is not JSON; it is refused with 400 even
        // without a key, and with a null param because no field is at fault.
        auto a = post_json(served.port(), target, R"({"prompt": )");
        EXPECT_EQ(a.status, 400) << target;
        EXPECT_EQ(error_of(a)["code"], "invalid_parameter");
        EXPECT_TRUE(error_of(a)["param"].is_null());
        EXPECT_EQ(error_of(a)["type"], "invalid_request_error");
    }
    // Subtypes ending in +json are JSON too; other types are not parsed, so they fail later.
    auto merge = call(served.port(), "POST", "/v1/setup/model", {{"Content-Type", "application/merge-patch+json"}}, "{");
    EXPECT_EQ(merge.status, 400);
    // The same broken text as text/plain is never parsed as JSON, so the key check is the first to
    // fail.
    auto text = call(served.port(), "POST", "/v1/setup/model", {{"Content-Type", "text/plain"}}, "{");
    EXPECT_EQ(text.status, 401);
    // With the key, a text/plain body is still not read as JSON, so the record has no fields and
    // validation fails; the message names no field.
    auto text_keyed = call(served.port(), "POST", "/v1/setup/model",
                           {{"Content-Type", "text/plain"}, AUTH[0]}, R"({"model":"m"})");
    EXPECT_EQ(text_keyed.status, 400);
    EXPECT_EQ(error_of(text_keyed)["message"], "Field required");
    // An empty body declared as JSON is invalid JSON, giving 400.
    EXPECT_EQ(post_json(served.port(), "/v1/setup/model", "", AUTH).status, 400);
    // An undeclared member such as "extra" is ignored, not refused.
    auto ok = post_json(served.port(), "/v1/setup/model", R"({"model":"m","extra":1})", AUTH);
    EXPECT_EQ(ok.status, 200);
    ASSERT_EQ(ok.json()["models"].size(), 1u) << ok.body;
    EXPECT_EQ(ok.json()["models"][0]["id"], "m");
}

// A number beyond the range of a double makes a body that is not JSON the server can read: 400
// as for any other, with or without a key, wherever it stands, also in a body parsed off the loop.
TEST(ApiApp, NumbersBeyondADoubleAreInvalidJson) {
    TestApi api;
    ServedApp served(api.app);
    // 300 KiB of padding makes a body large enough to be parsed off the loop, as the comment above
    // the test says, so the out-of-range number is also checked on that path.
    const std::string pad(300 * 1024, 'p');
    // In the third body 1.5e308 still fits a double; only 1e309 overflows. The padded and nested
    // bodies place the bad number after a large string or inside several levels of lists.
    const std::vector<std::string> bodies{
        R"({"n":1e400})",
        R"({"prompt":"x","ignored":-1e999})",
        R"([1.5e308, 1e309])",
        R"({"prompt":"x","pad":")" + pad + R"(","n":1e400})",
        R"({"prompt":"x","images":[[{"deep":[")" + pad.substr(0, 1000) + R"("]}]],"junk":[[[[-1e400]]]]})",
    };
    for (const char* target : {"/v1/images/generations", "/v1/jobs", "/v1/setup/engine", "/v1/setup/model"}) {
        for (const std::string& body : bodies) {
            // Each body goes with and without the key: the JSON error must win both times, since
            // parsing comes before the key check.
            for (const Headers& headers : {Headers{}, AUTH}) {
                auto a = post_json(served.port(), target, body, headers);
                std::string shown = std::string(target) + " " + body.substr(0, 40) + (headers.empty() ? "" : " keyed");
                EXPECT_EQ(a.status, 400) << shown;
                EXPECT_EQ(error_of(a)["code"], "invalid_parameter") << shown;
                EXPECT_EQ(error_of(a)["message"], "Request body is not valid JSON (a number is too large for a double)")
                    << shown;
            }
        }
    }
}

// Keyed job bodies of the shapes that cost most to hold (many small values at the top, in
// "images" or in an undeclared member, deep nesting), large enough to be read off the loop: each
// gets its exact answer, the first issue of its validation, or the job when nothing fails.
TEST(ApiApp, CostlyJsonShapesGetTheirExactAnswers) {
    TestApi api;
    ServedApp served(api.app);
    auto repeated = [](const std::string& unit, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += unit;
        return out;
    };
    // Each unit is three bytes, so 200000 units make 600000 bytes, about 600 KB.
    const std::size_t COUNT = 200000;  // 600 KB of lists
    // repeated gives COUNT units and one more "[]" closes the list, so the list holds COUNT + 1 =
    // 200001 items, the count named in too_many.
    const std::string lists = repeated("[],", COUNT) + "[]";
    const std::string objects = repeated("{},", COUNT) + "{}";
    // 200000 opening and 200000 closing brackets give 400000 bytes nested 200000 deep.
    const std::string deep = std::string(COUNT, '[') + std::string(COUNT, ']');
    struct Case {
        std::string body;
        int status;
        std::string message;  // the error's message, or the job's id
    };
    const std::string not_object = "Input should be an object";
    const std::string too_many = "images: List should have at most 4 items, not " + std::to_string(COUNT + 1);
    // Validation names only its first issue: a deep list as the first image gives the images.0
    // message, and a large undeclared member never hides the "steps" error after it. When the only
    // deep member is undeclared, the job is made (202). In the last case the prefix is 22 bytes,
    // so the body ends at byte objects.size() + 22, and the error names the next byte, where the
    // input runs out.
    const Case cases[] = {
        {"[" + lists + "]", 400, not_object},
        {"[" + objects + "]", 400, not_object},
        {deep, 400, not_object},
        {R"({"prompt":"x","images":[)" + lists + "]}", 400, too_many},
        {R"({"prompt":"x","images":[)" + objects + "]}", 400, too_many},
        {R"({"prompt":"x","images":[)" + deep + "]}", 400, "images.0: Input should be a valid string"},
        {R"({"prompt":"x","junk":[)" + lists + R"(],"steps":0})", 400, "steps: Input should be greater than or equal to 1"},
        {R"({"prompt":"x","junk":)" + deep + R"(,"images":["AAAA"]})", 202, "x"},
        {R"({"prompt":"x","junk":[)" + objects, 400,
         "Request body is not valid JSON (error at byte " + std::to_string(objects.size() + 23) + ")"},
    };
    for (const Case& c : cases) {
        auto a = post_json(served.port(), "/v1/jobs", c.body, AUTH);
        const std::string shown = c.body.substr(0, 40);
        ASSERT_EQ(a.status, c.status) << shown << ": " << a.body.substr(0, 200);
        // A 202 answer is checked by the job's id, and any other by the error's message.
        EXPECT_EQ(c.status == 202 ? a.json()["id"] : error_of(a)["message"], c.message) << shown;
    }
}

// A request without a valid key never has more than 1 MiB of its body read: a larger body is
// refused for the key at once, and its connection closed, whether its length is declared or its
// chunks pass 1 MiB. Smaller bodies keep the routes' order of refusals; with the key, the large
// bodies are read.
TEST(ApiApp, WithoutAValidKeyNoLargeBodyIsRead) {
    TestApi api;
    ServedApp served(api.app);
    const std::string MISSING = "missing_api_key";
    struct Case {
        std::string target;
        Headers headers;
        std::string code;
    };
    // The cases cover a missing key, a wrong bearer key, a wrong X-API-Key on a multipart route,
    // and a second JSON route.
    const Case cases[] = {
        {"/v1/jobs", {{"Content-Type", "application/json"}}, "missing_api_key"},
        {"/v1/jobs", {{"Content-Type", "application/json"}, {"Authorization", "Bearer wrong"}}, "invalid_api_key"},
        {"/v1/images/edits", {{"Content-Type", "multipart/form-data; boundary=b"}, {"X-API-Key", "wrong"}},
         "invalid_api_key"},
        {"/v1/images/generations", {{"Content-Type", "application/json"}}, "missing_api_key"},
    };
    for (const Case& c : cases) {
        {
            // Declared: answered from the head, while nearly all of the body is unsent.
            RawClient client(served.port());
            Headers headers = c.headers;
            // A declared length of 100000000 bytes, of which only 64 KiB is sent, so a 401 here
            // must come from the head alone; the server then closes rather than read the rest.
            headers.emplace_back("Content-Length", "100000000");
            client.send(request_text("POST", c.target, headers) + std::string(64 * 1024, '{'));
            auto answer = client.read_answer();
            EXPECT_EQ(answer.status, 401) << c.target;
            EXPECT_EQ(error_of(answer)["code"], c.code) << c.target;
            EXPECT_EQ(answer.header("www-authenticate"), "Bearer");
            EXPECT_TRUE(client.wait_closed()) << c.target;
        }
        {
            // Chunked: answered once the chunks pass 1 MiB.
            RawClient client(served.port());
            Headers headers = c.headers;
            headers.emplace_back("Transfer-Encoding", "chunked");
            client.send(request_text("POST", c.target, headers));
            // The chunk size "10000" is hexadecimal, 65536 bytes, matching the 64 KiB of data in
            // each chunk.
            const std::string chunk = "10000\r\n" + std::string(64 * 1024, '[') + "\r\n";
            // Seventeen chunks are 17 × 64 KiB = 1088 KiB, past 1 MiB (1024 KiB); sixteen would
            // stop exactly at 1 MiB.
            for (int i = 0; i < 17; ++i) client.send(chunk);
            auto answer = client.read_answer();
            EXPECT_EQ(answer.status, 401) << c.target;
            EXPECT_EQ(error_of(answer)["code"], c.code) << c.target;
            EXPECT_TRUE(client.wait_closed()) << c.target;
        }
    }
    // Under 1 MiB: a body that is not JSON before the key, JSON without a key after it.
    const std::string padded = R"({"prompt":"x","pad":")" + std::string(900 * 1024, 'p') + R"("})";
    // Cutting the final brace makes the body invalid JSON, which is refused with 400 before the
    // key check.
    EXPECT_EQ(post_json(served.port(), "/v1/jobs", padded.substr(0, padded.size() - 1)).status, 400);
    // The complete body is valid JSON, so the key check comes next and refuses it with
    // missing_api_key.
    EXPECT_EQ(error_of(post_json(served.port(), "/v1/jobs", padded))["code"], MISSING);
    // With the key, a large body is read and handled.
    const std::string image(1536 * 1024, 'A');
    auto keyed = post_json(served.port(), "/v1/jobs", Json{{"prompt", "x"}, {"images", {image}}}.dump(), AUTH);
    EXPECT_EQ(keyed.status, 202) << keyed.body.substr(0, 200);
    EXPECT_EQ(keyed.json()["queue_position"], 1);
}

// A JSON body's text is let go once it is parsed: the handler has the record, and the request no
// longer holds the text beside it, whether the body was parsed on the loop or, large, on a worker.
TEST(ApiApp, AJsonBodysTextIsLetGoOnceParsed) {
    api::RouteHandlers handlers = stand_ins();
    // Tells what it holds: the request's body left, and the record's images.
    handlers.create_job = [](Request& r, JobCreateRequest& j) -> async::Task<api::JobResponse> {
        // The queue position carries the total size of the images the record holds, and the id
        // carries how much of the body text the request still holds.
        std::int64_t held = 0;
        for (const std::string& image : j.images) held += static_cast<std::int64_t>(image.size());
        co_return api::JobResponse{.id = std::to_string(r.body().size()), .queue_position = held};
    };
    handlers.setup_model = [](Request& r, api::SetupModelRequest& b) -> async::Task<api::SetupStatus> {
        co_return api::SetupStatus{.models = {{.id = b.model, .name = std::to_string(r.body().size())}}};
    };
    TestApi api({"*"}, handlers);
    ServedApp served(api.app);
    // Two sizes: 8 bytes, parsed on the loop, and 3 << 20 = 3145728 bytes, which the comment above
    // the test says is parsed on a worker.
    for (std::size_t size : {std::size_t{8}, std::size_t{3} << 20}) {
        const std::string image(size, 'A');
        const std::string body = Json{{"prompt", "x"}, {"images", {image, image}}}.dump();
        auto job = post_json(served.port(), "/v1/jobs", body, AUTH);
        ASSERT_EQ(job.status, 202) << job.body.substr(0, 200);
        // A body size of "0" shows the request's text was released after parsing.
        EXPECT_EQ(job.json()["id"], "0") << size;
        // Each body has two copies of the image, so the record holds 2 × size bytes: 16 for the
        // small body, 6291456 for the large one.
        EXPECT_EQ(job.json()["queue_position"], 2 * size);
    }
    auto model = post_json(served.port(), "/v1/setup/model", R"({"model":"m"})", AUTH);
    EXPECT_EQ(model.json()["models"][0]["id"], "m");
    // The same release holds for a body bound to a setup record, seen through the model's name.
    EXPECT_EQ(model.json()["models"][0]["name"], "0");
}

TEST(ApiApp, TheKeyHeadersAsTheCheckReadsThem) {
    TestApi api;
    ServedApp served(api.app);
    struct Case {
        Headers headers;
        int status;
        const char* code;
    };
    // The rules these cases pin down: the bearer scheme's case does not matter, and spaces after
    // it are skipped. "Bearer" with no token, a non-bearer scheme, or a tab after the scheme
    // counts as no key from that header, and the check then falls back to X-API-Key. A bearer
    // token that is present but wrong is refused even when X-API-Key holds the right key. With two
    // X-API-Key headers only the first counts. The key must match exactly, with no prefix match
    // and no case folding.
    const Case cases[] = {
        {{{"Authorization", "Bearer " + KEY}}, 200, ""},
        {{{"Authorization", "bEaReR " + KEY}}, 200, ""},
        {{{"Authorization", "Bearer    " + KEY}}, 200, ""},
        {{{"Authorization", "Bearer"}}, 401, "missing_api_key"},
        {{{"Authorization", "Bearer "}}, 401, "missing_api_key"},
        {{{"Authorization", "Bearer"}, {"X-API-Key", KEY}}, 200, ""},
        {{{"Authorization", "Basic dXNlcjpwYXNz"}, {"X-API-Key", KEY}}, 200, ""},
        {{{"Authorization", "Basic dXNlcjpwYXNz"}}, 401, "missing_api_key"},
        {{{"Authorization", "Bearer wrong"}, {"X-API-Key", KEY}}, 401, "invalid_api_key"},
        {{{"Authorization", "Bearer\t" + KEY}}, 401, "missing_api_key"},
        {{{"Authorization", "Bearer\t" + KEY}, {"X-API-Key", KEY}}, 200, ""},
        {{{"Authorization", " Bearer " + KEY}, {"X-API-Key", KEY}}, 200, ""},
        {{{"X-API-Key", ""}}, 401, "missing_api_key"},
        {{{"X-API-Key", "  " + KEY + "\t"}}, 200, ""},
        {{{"x-api-key", KEY}}, 200, ""},
        {{{"X-API-Key", "TIS-test-key"}}, 401, "invalid_api_key"},
        {{{"X-API-Key", KEY + "x"}}, 401, "invalid_api_key"},
        {{{"X-API-Key", KEY}, {"X-API-Key", "wrong"}}, 200, ""},
        {{{"X-API-Key", "wrong"}, {"X-API-Key", KEY}}, 401, "invalid_api_key"},
    };
    for (const auto& c : cases) {
        auto a = call(served.port(), "GET", "/v1/health", c.headers);
        // The failure message shows only each case's first header.
        EXPECT_EQ(a.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
        // Every refusal for the key carries the header that names the bearer scheme, whichever
        // code it has.
        if (c.status == 401) {
            EXPECT_EQ(error_of(a)["code"], Json(c.code)) << c.headers[0].second;
            EXPECT_EQ(a.header("www-authenticate"), "Bearer");
        }
    }
}

// White space around a header value never reaches the check over HTTP (the parser drops it), so
// these cases are made directly.
TEST(ApiKeyCheck, TokensOfWhiteSpaceAreKeysThatDoNotMatch) {
    // The request is built straight from a head, with no HTTP parsing, so values keep their
    // surrounding white space. An empty string means the check let the request pass.
    auto refusal = [](const Headers& headers, std::string_view expected) -> std::string {
        http::Request request(http::RequestHead{.method = "GET", .target = "/v1/health", .headers = headers});
        try {
            api::check_api_key(request, expected);
        } catch (const ApiError& e) {
            return e.code();
        }
        return "";
    };
    // A token made only of white space counts as a key that is present, so it is refused as
    // invalid, not missing.
    EXPECT_EQ(refusal({{"X-API-Key", "   "}}, KEY), "invalid_api_key");
    EXPECT_EQ(refusal({{"Authorization", "Bearer \t "}}, KEY), "invalid_api_key");
    // Two spaces after the scheme and a trailing newline are both trimmed, and the key then
    // matches.
    EXPECT_EQ(refusal({{"Authorization", "Bearer  " + KEY + "\n"}}, KEY), "");
    // A server whose key is empty admits no one, not even a blank token.
    EXPECT_EQ(refusal({{"X-API-Key", "   "}}, ""), "invalid_api_key");
    EXPECT_EQ(refusal({}, ""), "missing_api_key");
}

TEST(ApiApp, AnEmptyConfiguredKeyAdmitsNoOne) {
    TestApi api;
    // Set after TestApi has set KEY and before serving, so every request, with or without a key,
    // meets an empty configured key.
    api.settings.api_key = "";
    ServedApp served(api.app);
    for (const Headers& h : {Headers{}, Headers{{"X-API-Key", " "}}, Headers{{"Authorization", "Bearer \t"}},
                             Headers{{"Authorization", "Bearer " + KEY}}}) {
        auto a = call(served.port(), "GET", "/v1/health", h);
        EXPECT_EQ(a.status, 401);
    }
    // The key is read afresh for each request.
    api.settings.api_key = KEY;
    EXPECT_EQ(call(served.port(), "GET", "/v1/health", AUTH).status, 200);
}

TEST(ApiApp, ValidationFailuresNameTheField) {
    TestApi api;
    ServedApp served(api.app);
    struct Case {
        std::string target;
        std::string body;
        const char* param;  // empty: null
        std::string message;
    };
    const Case cases[] = {
        {"/v1/images/generations", R"({"n":2})", "prompt", "prompt: Field required"},
        {"/v1/images/generations", R"({"prompt":"x","n":0})", "n", "n: Input should be greater than or equal to 1"},
        {"/v1/images/generations", R"({"prompt":"x","output_format":"jpg"})", "output_format",
         "output_format: Input should be 'png', 'jpeg' or 'webp'"},
        {"/v1/jobs", R"({"prompt":"x","images":[7]})", "images.0", "images.0: Input should be a valid string"},
        {"/v1/jobs", R"({"prompt":"x","images":["a","b","c","d","e"]})", "images",
         "images: List should have at most 4 items, not 5"},
        {"/v1/jobs", R"("just text")", "", "Input should be an object"},
        {"/v1/setup/engine", R"({"backend":5})", "backend", "backend: Input should be a valid string"},
    };
    for (const auto& c : cases) {
        auto a = post_json(served.port(), c.target, c.body, AUTH);
        EXPECT_EQ(a.status, 400) << c.body;
        auto e = error_of(a);
        EXPECT_EQ(e["code"], "invalid_parameter");
        // An empty param in a case means the error's param must be JSON null.
        EXPECT_EQ(e["param"], *c.param ? Json(c.param) : Json()) << c.body;
        EXPECT_EQ(e["message"], c.message);
    }
    // "maybe" is not a boolean, so the query fails validation and the error names "all".
    auto query = call(served.port(), "GET", "/v1/models?all=maybe", AUTH);
    EXPECT_EQ(query.status, 400);
    EXPECT_EQ(error_of(query)["param"], "all");
    EXPECT_EQ(call(served.port(), "GET", "/v1/models?all=yes", AUTH).json()["object"], "true");
    EXPECT_EQ(call(served.port(), "GET", "/v1/models", AUTH).json()["object"], "false");
    // A repeated query parameter does not cause a refusal.
    EXPECT_EQ(call(served.port(), "GET", "/v1/jobs/j?response_format=a&response_format=b", AUTH).status, 200);
    // The escaped slash does not split the path: the route matches on the raw path, and the job id
    // is decoded afterwards to "a/b".
    EXPECT_EQ(call(served.port(), "GET", "/v1/jobs/a%2Fb", AUTH).json()["id"], "a/b");
    // Without a Content-Type the body is not parsed as JSON, so validation finds no prompt and
    // refuses with 400.
    EXPECT_EQ(call(served.port(), "POST", "/v1/jobs", AUTH, R"({"prompt":"x"})").status, 400);  // no type
}

TEST(ApiApp, AnswersLeaveOutNullsWhereTheRouteSaysSo) {
    TestApi api;
    ServedApp served(api.app);
    auto image = post_json(served.port(), "/v1/images/generations", R"({"prompt":"a cat"})", AUTH);
    EXPECT_EQ(image.status, 200);
    // The two empty members of the data entry are gone, while zero numbers and the empty usage
    // values stay; only null members are dropped.
    EXPECT_EQ(image.body, R"({"created":0,"data":[{"b64_json":"aGVsbG8="}],"model":"default","output_format":"png",)"
                          R"("size":"auto","seed":0,"usage":{"seed":0,"width":0,"height":0,"steps":0,)"
                          R"("guidance_scale":0.0,"queue_seconds":0.0,"generation_seconds":0.0}})");
    // The prompt's escapes decode to UTF-8, and the answer writes those bytes as they are, not
    // escaped again.
    auto job = post_json(served.port(), "/v1/jobs", R"({"prompt":"\u00e9t\u00e9","images":["a"]})", AUTH);
    EXPECT_EQ(job.status, 202);
    EXPECT_EQ(job.body, R"({"id":"été","object":"image.job","kind":"","status":"","model":"","created":0,)"
                        R"("queue_position":1,"progress":{"step":0,"total":0}})");
    auto health = call(served.port(), "GET", "/v1/health", AUTH).body;
    EXPECT_EQ(health.rfind(R"({"status":"ready",)", 0), 0u) << health;
    // The health route keeps its null members, unlike the image and job routes above.
    EXPECT_NE(health.find(R"(,"default_model":null,)"), std::string::npos) << health;
}

TEST(ApiApp, FailuresBecomeTheErrorBody) {
    TestApi api;
    ServedApp served(api.app);
    auto notfound = call(served.port(), "GET", "/v1/jobs/missing", AUTH);
    EXPECT_EQ(notfound.status, 404);
    EXPECT_EQ(notfound.body,
              R"({"error":{"message":"No job 'missing'","type":"not_found_error","code":"job_not_found","param":null}})");
    EXPECT_FALSE(notfound.has_header("www-authenticate"));

    // LogCapture collects the log messages written while it lives, for the checks below.
    test_support::LogCapture logs;
    // The request body holds a marker that must not show up in any captured message.
    auto crash = post_json(served.port(), "/v1/setup/cancel", R"({"secret":"do-not-log"})", AUTH);
    EXPECT_EQ(crash.status, 500);
    EXPECT_EQ(crash.body, R"({"error":{"message":"Internal server error","type":"server_error",)"
                          R"("code":"internal_error","param":null}})");
    // Exactly one error-level message goes to the "image_server.api.errors" logger; it names the
    // unhandled exception's text but not the body.
    auto logged = logs.messages(log::Level::err, "image_server.api.errors");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("Unhandled error"), std::string::npos);
    EXPECT_NE(logged[0].find("something broke"), std::string::npos);
    EXPECT_FALSE(logs.contains("do-not-log"));
}

TEST(ApiApp, EditFormsReachTheirHandler) {
    TestApi api;
    ServedApp served(api.app);
    std::string body;
    // Four file parts of 300000 bytes each make the body about 1.2 MB, over the limit that refuses
    // the 2 MiB body at the end of this test.
    for (const char* name : {"image", "image[]", "image", "mask"})
        body += std::string("--b\r\nContent-Disposition: form-data; name=\"") + name +
                "\"; filename=\"x.png\"\r\n\r\n" + std::string(300000, 'p') + "\r\n";
    body += "--b\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\na cat\r\n--b--\r\n";
    Headers h = AUTH;
    h.emplace_back("Content-Type", "multipart/form-data; boundary=b");
    auto a = call(served.port(), "POST", "/v1/images/edits", h, body);
    EXPECT_EQ(a.status, 200);
    Json answer = a.json();
    EXPECT_EQ(answer["model"], "a cat");
    // The three image parts keep their order and their field names, and the mask part is not among
    // them.
    EXPECT_EQ(answer["data"], Json::parse(R"([{"url":"image"},{"url":"image[]"},{"url":"image"}])"));
    // The route binds the form before the handler runs: a form without an image, or with a field
    // that does not fit, never reaches it.
    const std::string prompt = "--b\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\na cat\r\n";
    // A form with a prompt but no image is refused with its own code, missing_image, before the
    // handler runs.
    auto no_image = call(served.port(), "POST", "/v1/images/edits", h, prompt + "--b--\r\n");
    EXPECT_EQ(no_image.status, 400);
    EXPECT_EQ(error_of(no_image)["code"], "missing_image");
    // n = 9 is past the upper bound of 4, and the error has the same shape and param as a JSON
    // validation error.
    auto bad_n = call(served.port(), "POST", "/v1/images/edits", h,
                      prompt + "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n9\r\n" +
                          "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"x.png\"\r\n\r\npng\r\n--b--\r\n");
    EXPECT_EQ(bad_n.status, 400);
    EXPECT_EQ(error_of(bad_n), Json::parse(R"({"message":"n: Input should be less than or equal to 4",)"
                                           R"("type":"invalid_request_error","code":"invalid_parameter","param":"n"})"));
    // Bodies over the default limit are fine on the image routes only.
    EXPECT_EQ(post_json(served.port(), "/v1/setup/model", std::string(2 * 1024 * 1024, ' '), AUTH).status, 413);
}

TEST(ApiApp, CrossOriginPreflightsAndAnswers) {
    TestApi open_api;
    ServedApp open(open_api.app);
    Headers preflight{{"Origin", "http://any.example"},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "authorization, content-type, x-api-key"}};
    // The preflight carries no key yet gets 200: cross-origin handling answers it before the key
    // check.
    auto any = call(open.port(), "OPTIONS", "/v1/images/generations", preflight);
    EXPECT_EQ(any.status, 200);  // answered before the key check
    EXPECT_EQ(any.header("access-control-allow-origin"), "*");
    EXPECT_EQ(any.header("access-control-allow-methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(any.header("access-control-max-age"), "600");
    // Neither the open server nor the listed one sends the credentials header.
    EXPECT_FALSE(any.has_header("access-control-allow-credentials"));
    // A simple request refused for its key still carries the allow-origin header, so the 401 is
    // readable across origins.
    auto simple = call(open.port(), "GET", "/v1/health", {{"Origin", "http://any.example"}});
    EXPECT_EQ(simple.status, 401);
    EXPECT_EQ(simple.header("access-control-allow-origin"), "*");

    TestApi listed_api({"http://studio.example"});
    ServedApp listed(listed_api.app);
    preflight[0].second = "http://studio.example";
    auto allowed = call(listed.port(), "OPTIONS", "/v1/setup", preflight);
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://studio.example");
    // With a listed origin the allowed origin is echoed back, and Vary: Origin shows that the
    // answer depends on the Origin header.
    EXPECT_EQ(allowed.header("vary"), "Origin");
    EXPECT_FALSE(allowed.has_header("access-control-allow-credentials"));

    struct Refusal {
        std::string origin;
        std::string method;
        std::string headers;
        std::string message;
    };
    // Each failing part of the preflight is named in the message, joined by ", " in the order
    // origin, method, headers; PUT and PATCH are outside the allowed methods, and x-secret outside
    // the allowed headers.
    const Refusal refusals[] = {
        {"http://evil.example", "POST", "", "Disallowed CORS origin"},
        {"http://studio.example", "PUT", "", "Disallowed CORS method"},
        {"http://studio.example", "GET", "x-secret", "Disallowed CORS headers"},
        {"http://evil.example", "PATCH", "", "Disallowed CORS origin, method"},
    };
    for (const auto& r : refusals) {
        Headers h{{"Origin", r.origin}, {"Access-Control-Request-Method", r.method}};
        if (!r.headers.empty()) h.emplace_back("Access-Control-Request-Headers", r.headers);
        auto a = call(listed.port(), "OPTIONS", "/v1/setup", h);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(error_of(a)["message"], r.message);
        EXPECT_FALSE(a.has_header("access-control-allow-origin"));
    }
    // A simple request from an unlisted origin is still served (200), but without an allow-origin
    // header.
    auto foreign = call(listed.port(), "GET", "/v1/health", {{"Origin", "http://evil.example"}, AUTH[0]});
    EXPECT_EQ(foreign.status, 200);
    EXPECT_FALSE(foreign.has_header("access-control-allow-origin"));
    auto own = call(listed.port(), "GET", "/v1/health", {{"Origin", "http://studio.example"}, AUTH[0]});
    EXPECT_EQ(own.header("access-control-allow-origin"), "http://studio.example");
}

TEST(ApiApp, DescriptionListsTheKeyedRoutesInOrder) {
    TestApi api;
    ServedApp served(api.app);
    auto a = call(served.port(), "GET", "/openapi.json");
    ASSERT_EQ(a.status, 200);
    Json doc = a.json();
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["info"]["title"], "Tessivrane Image Server");
    EXPECT_EQ(doc["info"]["version"], "0.2.0");
    EXPECT_EQ(doc["info"]["description"], api::APP_DESCRIPTION);
    std::vector<std::string> listed;
    for (auto& [path, ops] : doc["paths"].items())
        for (auto& [method, op] : ops.items()) listed.push_back(method + " " + path);
    // Methods are grouped under their path in the description, so DELETE /v1/jobs/{job_id} comes
    // straight after its GET, although OPERATIONS puts the cancel route between them.
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "get /v1/health", "get /v1/models", "post /v1/models/{model_id}/load",
                          "post /v1/engine/unload", "post /v1/images/generations", "post /v1/images/edits",
                          "post /v1/jobs", "get /v1/jobs/{job_id}", "delete /v1/jobs/{job_id}",
                          "post /v1/jobs/{job_id}/cancel", "get /v1/setup", "post /v1/setup/engine",
                          "post /v1/setup/model", "post /v1/setup/cancel"}));
    const Json& generations = doc["paths"]["/v1/images/generations"]["post"];
    EXPECT_EQ(generations["requestBody"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/GenerationParams");
    // The edit route has no request body in the description.
    EXPECT_FALSE(doc["paths"]["/v1/images/edits"]["post"].contains("requestBody"));
    EXPECT_TRUE(doc["paths"]["/v1/jobs"]["post"]["responses"].contains("202"));
    EXPECT_EQ(doc["components"]["schemas"]["GenerationParams"]["properties"]["model"]["description"],
              "Model id from /v1/models. Omit to use the server default.");
    // The first parameter of GET /v1/models defaults to false, matching the "false" that
    // list_models shows when "all" is absent.
    EXPECT_EQ(doc["paths"]["/v1/models"]["get"]["parameters"][0]["schema"]["default"], false);

    // The documentation pages use the program's own copies of their scripts.
    auto docs = call(served.port(), "GET", "/docs");
    EXPECT_EQ(docs.status, 200);
    EXPECT_NE(docs.body.find("/docs/swagger-ui-bundle.js"), std::string::npos);
    EXPECT_EQ(docs.body.find("https://"), std::string::npos);
    auto redoc = call(served.port(), "GET", "/redoc");
    EXPECT_NE(redoc.body.find("/redoc/redoc.standalone.js"), std::string::npos);
    EXPECT_EQ(redoc.body.find("https://"), std::string::npos);
    // Each asset must be served with more than 10000 bytes, so an empty or placeholder file would
    // fail.
    for (const char* asset : {"/docs/swagger-ui-bundle.js", "/docs/swagger-ui.css", "/redoc/redoc.standalone.js"}) {
        auto file = call(served.port(), "GET", asset);
        EXPECT_EQ(file.status, 200) << asset;
        EXPECT_GT(file.body.size(), 10000u) << asset;
    }
}

TEST(ApiApp, DescriptionLintsClean) {
    std::filesystem::path tool = IMAGE_SERVER_API_LINT "/node_modules/.bin/redocly";
    // Without the lint tool installed, the test is skipped rather than failed.
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "run scripts/npm-install.sh tools/api-lint (scripts/test.sh does)";
    TestApi api;
    ServedApp served(api.app);
    test_support::TempDir dir;
    // The description is taken from the running server, so the lint checks what the routes
    // actually publish.
    test_support::write_file(dir / "openapi.json", call(served.port(), "GET", "/openapi.json").body);
    auto result = platform::run_command(
        {tool.string(), "lint", "--config", IMAGE_SERVER_API_LINT "/redocly.yaml", (dir / "openapi.json").string()},
        Seconds(120));
    EXPECT_EQ(result.returncode, 0) << result.out << result.err;
    // Clean: no errors and no warnings ("You have N warnings.").
    std::string said = result.out + result.err;
    EXPECT_NE(said.find("Your API description is valid."), std::string::npos) << said;
    // "You have" only appears in the tool's count of warnings, so its absence means none were
    // reported.
    EXPECT_EQ(said.find("You have"), std::string::npos) << said;
}
