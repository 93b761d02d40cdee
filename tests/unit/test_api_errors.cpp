// The error body and its type table, the validation refusal, and the handlers' shared constants.
#include <gtest/gtest.h>

#include "image_server/api/errors.hpp"
#include "image_server/api/request_rules.hpp"

using image_server::Json;
using namespace image_server::api;
using image_server::http::ValidationIssue;

// error_type maps each status to its type. The table shows it is not a plain split by range: 405
// and 499 give server_error, while 413 and 422 give invalid_request_error like 400.
TEST(ApiErrors, TypeFollowsTheStatus) {
    const std::pair<int, const char*> table[] = {
        {400, "invalid_request_error"}, {401, "authentication_error"}, {403, "permission_error"},
        {404, "not_found_error"},       {405, "server_error"},         {409, "conflict_error"},
        {413, "invalid_request_error"}, {422, "invalid_request_error"}, {429, "rate_limit_error"},
        {499, "server_error"},          {500, "server_error"},         {503, "server_error"},
        {504, "server_error"},
    };
    for (const auto& [status, type] : table) EXPECT_EQ(error_type(status), type) << status;
    // The compact dump fixes the member order as message, type, code, param, and a param that is
    // not given is written as null.
    EXPECT_EQ(image_server::util::dump_compact(error_body(409, "Already downloading cuda", "busy")),
              R"({"error":{"message":"Already downloading cuda","type":"conflict_error","code":"busy","param":null}})");
    // An empty code comes out as JSON null, not as an empty string, even when a param is given.
    EXPECT_EQ(error_body(400, "x", "", "prompt")["error"]["code"], Json());
}

// invalid_parameter builds a 400 from the first issue only. With no issues the message is "Invalid
// request". A location of just "body" gives no param. Otherwise the leading part (body, query,
// path) is dropped and the rest is joined with dots, so body/images/0 becomes "images.0: bad" and
// the later issue is ignored.
TEST(ApiErrors, ValidationRefusalUsesTheFirstIssue) {
    struct Case {
        std::vector<ValidationIssue> issues;
        std::optional<std::string> param;
        std::string message;
    };
    const Case cases[] = {
        {{}, std::nullopt, "Invalid request"},
        {{{{"body"}, "Field required"}}, std::nullopt, "Field required"},
        {{{{"body", "images", "0"}, "bad"}, {{"body", "n"}, "later"}}, "images.0", "images.0: bad"},
        {{{{"query", "all"}, "Input should be a valid boolean"}}, "all", "all: Input should be a valid boolean"},
        {{{{"path", "job_id"}, ""}}, "job_id", "job_id: Invalid request"},
    };
    for (const auto& c : cases) {
        auto refusal = invalid_parameter(c.issues);
        EXPECT_EQ(refusal.status(), 400);
        EXPECT_EQ(refusal.code(), "invalid_parameter");
        EXPECT_EQ(refusal.param(), c.param);
        EXPECT_EQ(refusal.message(), c.message);
    }
}

TEST(RouteConstants, SharedRulesOfTheHandlers) {
    // Aliases match after trimming whitespace and ignoring case, and the empty string counts as
    // one. "defaults" and "au to" fail, so the match is whole.
    for (const char* alias : {"", "default", "auto", " AUTO ", "Default\t"}) EXPECT_TRUE(is_model_alias(alias));
    for (const char* id : {"defaults", "flux2-klein-4b-q4", "au to"}) EXPECT_FALSE(is_model_alias(id));

    using Digits = std::pair<std::string_view, std::string_view>;
    // match_size gives back the two digit runs as unparsed views, so leading zeros and a
    // twenty-digit height pass. Outer whitespace and spaces around either case of x are allowed; a
    // sign, a doubled separator or trailing text is refused.
    const std::pair<std::string, std::optional<Digits>> sizes[] = {
        {"1024x768", Digits{"1024", "768"}},
        {" 512 X 512 ", Digits{"512", "512"}},
        {"640\xC3\x97" "480", Digits{"640", "480"}},
        {"\t00064x99999999999999999999\n", Digits{"00064", "99999999999999999999"}},
        {"1024", {}}, {"1024x", {}}, {"x768", {}}, {"1024*768", {}}, {"-1x5", {}},
        {"1024xx768", {}}, {"1024x768 x", {}}, {"1024\xC3x768", {}}, {"", {}},
    };
    for (const auto& [text, expected] : sizes) EXPECT_EQ(match_size(text), expected) << text;
    for (const std::string name : {"0.png", "12.jpg", "3.webp", "007.png"})
        EXPECT_TRUE(is_output_file_name(name)) << name;
    // Output names are digits, one dot and a lowercase extension. Uppercase, jpeg, a path, a
    // second extension or a trailing newline are refused.
    for (const std::string name : {"0.PNG", "a.png", "0.jpeg", "../0.png", "0.png.exe", ".png",
                                   "0.png\n", "0png", "1.2.png"})
        EXPECT_FALSE(is_output_file_name(name)) << name;

    EXPECT_EQ(media_type_for("jpg"), "image/jpeg");
    EXPECT_EQ(media_type_for("gif"), std::nullopt);
    const std::pair<const char*, int> statuses[] = {{"cancelled", 499}, {"timeout", 504},  {"out_of_memory", 503},
                                                    {"invalid_request", 400}, {"model_not_installed", 400},
                                                    {"server_shutdown", 503}, {"engine_error", 500}, {"", 500}};
    // failure_status turns a job's failure code into an HTTP status, and an unlisted code, the
    // empty one included, gives 500.
    for (const auto& [code, status] : statuses) EXPECT_EQ(failure_status(code), status) << code;
    // Four base64 images of the largest size fit in the image routes' body limit.
    EXPECT_GT(IMAGE_BODY_LIMIT, 4 * ((MAX_UPLOAD_BYTES + 2) / 3 * 4));
}
