// The API description of the real route table against the answers the server gives: every error
// answer a route's handlers give is declared on its operation, a member that an answer leaves out
// is never required, and the real answers that the tests received, on an empty data folder and
// with the test engine, all fit the description the binary serves (checked by tools/api-check).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "image_api.hpp"
#include "image_server/api/app_frame.hpp"
#include "image_server/api/request_rules.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/http/openapi.hpp"
#include "image_server/platform/process.hpp"
#include "server_process.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using test_support::call;
using test_support::DataFolder;
using test_support::ImageApiServer;
using test_support::RawAnswer;
using test_support::ServerProcess;

namespace {

const fs::path CHECK_TOOL = IMAGE_SERVER_API_CHECK;

bool check_tool_installed() { return fs::exists(CHECK_TOOL / "node_modules" / "ajv"); }

// tools/api-check on a description and answers (a file or a folder of files).
platform::CommandResult check_answers(const fs::path& description, const fs::path& answers) {
    auto node = platform::find_program("node");
    if (!node) throw std::runtime_error("node is not on PATH");
    return platform::run_command({node->string(), (CHECK_TOOL / "check-answers.mjs").string(),
                                  description.string(), answers.string()},
                                 Seconds(120));
}

Json served_description(int port) {
    RawAnswer a = call(port, "GET", "/openapi.json");
    if (a.status != 200) throw std::runtime_error("GET /openapi.json answered " + std::to_string(a.status));
    return a.json();
}

// A nullable member of a record written with its nulls left out may be absent.
void expect_null_members_optional(const http::RecordSchema& record) {
    for (const auto& field : record.fields()) {
        EXPECT_FALSE(field.required && field.schema.nullable)
            << record.name() << "." << field.name << " is left out when null, yet required";
        const http::Schema* schema = &field.schema;
        if (schema->kind == http::Schema::Kind::list) schema = schema->items.get();
        if (schema->kind == http::Schema::Kind::record) expect_null_members_optional(*schema->record);
    }
}

}  // namespace

TEST(ApiDescription, AnswerRecordsLeaveTheirNullMembersOptional) {
    http::Application app{api::app_info()};
    api::include_routes(app);
    int checked = 0;
    for (const http::Route& route : app.routes()) {
        if (!route.answer_record || !route.omit_nulls) continue;
        SCOPED_TRACE(route.name);
        expect_null_members_optional(*route.answer_record);
        ++checked;
    }
    EXPECT_EQ(checked, 5);  // both image routes and three job routes
}

// The statuses of each operation, as the routes' error tables give them: 401 for the key, 413 for
// a body over the route's limit (a route that takes no body has one too) and 500 for an
// unexpected failure everywhere; 400 for a parameter or body that does not fit; and each
// handler's own refusals.
TEST(ApiDescription, EachOperationDeclaresEveryStatusItsRouteAnswers) {
    http::Application app{api::app_info()};
    api::prepare_application(app, {}, IMAGE_SERVER_SHIPPED_DIR "/docs");
    api::include_routes(app);
    Json doc = http::openapi_document(app, "http://127.0.0.1:9810");

    const std::set<std::string> sync_image{"200", "400", "401", "413", "429", "499", "500", "503", "504"};
    const std::map<std::string, std::set<std::string>> expected{
        {"health", {"200", "401", "413", "500"}},
        {"list_models", {"200", "400", "401", "413", "500"}},
        {"load_model", {"200", "400", "401", "409", "413", "500", "503"}},
        {"unload_engine", {"200", "401", "409", "413", "500"}},
        {"create_image", sync_image},
        {"edit_image", sync_image},
        {"create_job", {"202", "400", "401", "413", "429", "500", "503"}},
        {"get_job", {"200", "400", "401", "404", "413", "500"}},
        {"cancel_job", {"200", "401", "404", "413", "500"}},
        {"delete_job", {"200", "401", "404", "413", "500"}},
        {"setup_status", {"200", "401", "413", "500"}},
        {"setup_engine", {"200", "400", "401", "409", "413", "500"}},
        {"setup_model", {"200", "400", "401", "409", "413", "500"}},
        {"setup_cancel", {"200", "401", "413", "500"}},
    };
    std::size_t operations = 0;
    for (const auto& [path, item] : doc["paths"].items()) {
        for (const auto& [method, op] : item.items()) {
            ++operations;
            const std::string id = op["operationId"];
            SCOPED_TRACE(method + " " + path + " (" + id + ")");
            std::set<std::string> statuses;
            for (const auto& [status, answer] : op["responses"].items()) {
                statuses.insert(status);
                EXPECT_FALSE(answer["description"].get<std::string>().empty());
                if (status[0] != '2')
                    EXPECT_EQ(answer["content"]["application/json"]["schema"]["$ref"],
                              "#/components/schemas/ErrorResponse");
            }
            ASSERT_TRUE(expected.contains(id));
            EXPECT_EQ(statuses, expected.at(id));
        }
    }
    EXPECT_EQ(operations, expected.size());
    // The body limits are the routes' own.
    auto says = [&](const char* path, const std::string& text) {
        return doc["paths"][path]["post"]["responses"]["413"]["description"].get<std::string>().find(text) !=
               std::string::npos;
    };
    EXPECT_TRUE(says("/v1/jobs", "larger than " + std::to_string(api::IMAGE_BODY_LIMIT) + " bytes"));
    EXPECT_TRUE(says("/v1/images/edits", "larger than " + std::to_string(api::IMAGE_BODY_LIMIT) + " bytes"));
    EXPECT_TRUE(says("/v1/setup/model", "larger than 1048576 bytes"));
    EXPECT_TRUE(says("/v1/engine/unload", "larger than 1048576 bytes"));
}

// The check is only worth its pass if it fails where it should: a queued job's answer against the
// description as it was (started and finished required), a status the operation does not
// declare, a media type it does not give.
TEST(ApiDescription, TheCheckRefusesAnswersTheDescriptionDoesNotAllow) {
    if (!check_tool_installed())
        GTEST_SKIP() << "run scripts/npm-install.sh tools/api-check (scripts/test.sh does)";
    ImageApiServer api;
    RawAnswer queued = api.post_json("/v1/jobs", Json{{"prompt", "a queued job"}, {"size", "256x256"}, {"steps", 1}});
    ASSERT_EQ(queued.status, 202) << queued.body;
    ASSERT_EQ(queued.json()["status"], "queued");
    RawAnswer unknown = api.send("GET", "/v1/jobs/job_unknown");
    ASSERT_EQ(unknown.status, 404) << unknown.body;
    const Json served = served_description(api.port());

    test_support::TempDir dir;
    test_support::write_file(dir / "answers.jsonl", test_support::answer_line("POST", "/v1/jobs", queued) +
                                                        test_support::answer_line("GET", "/v1/jobs/job_unknown", unknown));
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::string said;  // empty: the answers fit
    };
    const Case cases[] = {
        {"as served", [](Json&) {}, ""},
        {"started and finished required",
         [](Json& d) {
             Json& required = d["components"]["schemas"]["JobResponse"]["required"];
             required.push_back("started");
             required.push_back("finished");
         },
         "must have required property 'started'"},
        {"no 404 when reading a job",
         [](Json& d) { d["paths"]["/v1/jobs/{job_id}"]["get"]["responses"].erase("404"); },
         "answered 404: the status is not declared for GET /v1/jobs/{job_id}"},
        {"a job given as text",
         [](Json& d) {
             Json& content = d["paths"]["/v1/jobs"]["post"]["responses"]["202"]["content"];
             content["text/plain"] = content["application/json"];
             content.erase("application/json");
         },
         "media type \"application/json\" is not among text/plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json description = served;
        c.change(description);
        test_support::write_file(dir / "openapi.json", description.dump());
        auto result = check_answers(dir / "openapi.json", dir / "answers.jsonl");
        EXPECT_EQ(result.returncode, c.said.empty() ? 0 : 1) << result.out << result.err;
        if (!c.said.empty()) EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out;
    }
}

// Run by ctest once every other test has run (the clean-up of the fixture "api_answers"), over
// every answer they wrote down; alone, over the answers of its own requests. These requests, on
// an empty data folder, reach the refusals that need no engine, the body limit of routes that
// take no body included.
TEST(ApiAnswerCheck, EveryAnswerFitsTheServedDescription) {
    if (!check_tool_installed())
        GTEST_SKIP() << "run scripts/npm-install.sh tools/api-check (scripts/test.sh does)";
    test_support::TempDir own;
    if (test_support::answer_log_dir().empty()) test_support::set_answer_log_dir(own.path());

    DataFolder folder;
    ServerProcess server(folder);
    test_support::MultipartForm no_image;
    no_image.field("prompt", "an edit without an image");
    const std::string json = "application/json";
    const std::string too_large(2 * 1024 * 1024, 'x');
    struct Ask {
        std::string method;
        std::string target;
        std::string body;
        std::string content_type;
        int status;
        bool keyed = true;
    };
    const Ask asks[] = {
        {"GET", "/v1/health", "", "", 200},
        {"GET", "/v1/health", "", "", 401, false},
        {"GET", "/v1/models?all=maybe", "", "", 400},
        {"POST", "/v1/models/default/load", "", "", 503},
        {"POST", "/v1/models/flux2-klein-4b-q4/load", "", "", 400},
        {"POST", "/v1/engine/unload", "", "", 200},
        {"POST", "/v1/images/generations", R"({"prompt":"x"})", json, 503},
        {"POST", "/v1/images/generations", R"({"prompt":")" + too_large + R"("})", json, 413},
        {"POST", "/v1/images/edits", no_image.body(), no_image.content_type(), 400},
        {"POST", "/v1/jobs", R"({"prompt":""})", json, 400},
        {"POST", "/v1/jobs", R"({"prompt":"x"})", json, 503},
        {"GET", "/v1/jobs/job_nothing", "", "", 404},
        {"GET", "/v1/jobs/job_nothing?response_format=bad", "", "", 400},
        {"POST", "/v1/jobs/job_nothing/cancel", "", "", 404},
        {"DELETE", "/v1/jobs/job_nothing", "", "", 404},
        {"GET", "/v1/setup", "", "", 200},
        {"POST", "/v1/setup/engine", "{}", json, 400},
        {"POST", "/v1/setup/model", R"({"model":"nothing"})", json, 400},
        {"POST", "/v1/setup/cancel", "", "", 200},
        // Routes that take no body still refuse one over their limit.
        {"GET", "/v1/health", too_large, "", 413},
        {"POST", "/v1/engine/unload", too_large, "", 413},
        {"DELETE", "/v1/jobs/job_nothing", too_large, "", 413},
    };
    for (const Ask& ask : asks) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!ask.content_type.empty()) headers.emplace_back("Content-Type", ask.content_type);
        RawAnswer a = server.request(ask.method, ask.target, ask.body, headers,
                                     ask.keyed ? std::string(DataFolder::KEY) : std::string());
        EXPECT_EQ(a.status, ask.status) << ask.method << " " << ask.target << ": " << a.body.substr(0, 300);
    }

    test_support::TempDir dir;
    test_support::write_file(dir / "openapi.json", served_description(server.port()).dump());
    auto result = check_answers(dir / "openapi.json", test_support::answer_log_dir());
    EXPECT_EQ(result.returncode, 0) << result.out << result.err;
    std::cout << result.out;
}
