// The API description of the real route table against the answers the server gives: a member
// that an answer leaves out is never required.
#include <gtest/gtest.h>


#include "image_server/api/routes.hpp"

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

