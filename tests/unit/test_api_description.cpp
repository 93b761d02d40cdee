// The API description of the real route table against the answers the server gives: every error
// answer a route's handlers give is declared on its operation, and a member that an answer leaves
// out is never required.
#include <gtest/gtest.h>

#include <set>

#include "image_server/api/app_base.hpp"
#include "image_server/api/route_constants.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/http/openapi.hpp"

using namespace image_server;

namespace {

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
    http::Router router = api::v1_router();
    int checked = 0;
    for (const http::Route& route : router.routes()) {
        if (!route.answer_record || !route.omit_nulls) continue;
        SCOPED_TRACE(route.name);
        expect_null_members_optional(*route.answer_record);
        ++checked;
    }
    EXPECT_EQ(checked, 5);  // both image routes and three job routes
}

// The statuses of each operation, as the routes' error tables give them: 401 for the key and 500
// for an unexpected failure everywhere; 400 for a parameter or body that does not fit; 413 for a
// body over the route's limit; and each handler's own refusals.
TEST(ApiDescription, EachOperationDeclaresEveryStatusItsRouteAnswers) {
    http::Application app{api::app_info()};
    api::prepare_application(app, {}, IMAGE_SERVER_SHIPPED_DIR "/docs");
    app.include(api::v1_router());
    Json doc = http::openapi_document(app, "http://127.0.0.1:9810");

    const std::set<std::string> sync_image{"200", "400", "401", "413", "429", "499", "500", "503", "504"};
    const std::map<std::string, std::set<std::string>> expected{
        {"health", {"200", "401", "500"}},
        {"list_models", {"200", "400", "401", "500"}},
        {"load_model", {"200", "400", "401", "409", "500", "503"}},
        {"unload_engine", {"200", "401", "409", "500"}},
        {"create_image", sync_image},
        {"edit_image", sync_image},
        {"create_job", {"202", "400", "401", "413", "429", "500", "503"}},
        {"get_job", {"200", "400", "401", "404", "500"}},
        {"cancel_job", {"200", "401", "404", "500"}},
        {"delete_job", {"200", "401", "404", "500"}},
        {"setup_status", {"200", "401", "500"}},
        {"setup_engine", {"200", "400", "401", "409", "413", "500"}},
        {"setup_model", {"200", "400", "401", "409", "413", "500"}},
        {"setup_cancel", {"200", "401", "500"}},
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
}
