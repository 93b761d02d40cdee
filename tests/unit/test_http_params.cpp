// Reading request targets: path patterns, percent-decoding, query strings.
#include <gtest/gtest.h>

#include "image_server/http/params.hpp"

using image_server::http::parse_query;
using image_server::http::PathPattern;
using image_server::http::percent_decode;
using image_server::http::TextPairs;

TEST(PathPattern, NamedSegmentsMatchOneNonEmptySegment) {
    // Each named segment must match exactly one non-empty segment. Literal segments are compared
    // after decoding, so %66iles still matches.
    PathPattern files("/v1/files/{job_id}/{name}");
    struct Case {
        const char* path;
        std::optional<TextPairs> expected;
    };
    // A matching case gives its decoded values by name. An extra, missing, empty or trailing
    // segment, or a path without its leading slash, gives nullopt.
    const Case cases[] = {
        {"/v1/files/abc/0.png", TextPairs{{"job_id", "abc"}, {"name", "0.png"}}},
        // Split before decoding: an encoded slash stays inside its segment.
        {"/v1/files/abc/..%2F..%2Fconfig.json", TextPairs{{"job_id", "abc"}, {"name", "../../config.json"}}},
        {"/v1/files/a%20b/%E2%9C%93", TextPairs{{"job_id", "a b"}, {"name", "\xE2\x9C\x93"}}},
        {"/v1/%66iles/abc/0.png", TextPairs{{"job_id", "abc"}, {"name", "0.png"}}},
        {"/v1/files/abc/0.png/", std::nullopt},
        {"/v1/files/abc", std::nullopt},
        {"/v1/files//0.png", std::nullopt},
        {"/v1/files/abc/def/0.png", std::nullopt},
        {"v1/files/abc/0.png", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(files.match(c.path), c.expected) << c.path;
    // The root pattern matches only a single slash and yields no values.
    EXPECT_EQ(PathPattern("/").match("/"), TextPairs{});
    EXPECT_EQ(PathPattern("/").match("//"), std::nullopt);
}

TEST(PathPattern, FormatsUrlsWithEncodedValues) {
    PathPattern files("/v1/files/{job_id}/{name}");
    // Values are percent-encoded, slash included, so the URL splits back into two segments: j 1/2
    // becomes j%201%2F2.
    EXPECT_EQ(files.format({{"job_id", "j 1/2"}, {"name", "0.png"}}), "/v1/files/j%201%2F2/0.png");
    // Every named segment needs a value, or format throws.
    EXPECT_THROW(files.format({{"job_id", "j"}}), std::invalid_argument);
    // A pattern must start with a slash and must not repeat a name.
    EXPECT_THROW(PathPattern("no/slash"), std::invalid_argument);
    EXPECT_THROW(PathPattern("/{a}/{a}"), std::invalid_argument);
}

TEST(PercentDecode, KeepsBrokenEscapesAndReplacesBrokenText) {
    EXPECT_EQ(percent_decode("100%"), "100%");
    // An escape with non-hex digits, or one cut short, is kept as written.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    // Plus becomes a space only when the second argument is true.
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    // A lone %FF is not valid text, so it is replaced by the three bytes shown.
    EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
}

TEST(Query, PairsInOrderWithRepeatsAndBlanks) {
    // Pairs keep their order and repeats. A key without = gets an empty value, and the empty piece
    // between && is dropped. %26 decodes to & only after the split, so it stays inside its value.
    EXPECT_EQ(parse_query("all=true&x&&y=1%262&all=false&a+b=c+d"),
              (TextPairs{{"all", "true"}, {"x", ""}, {"y", "1&2"}, {"all", "false"}, {"a b", "c d"}}));
    EXPECT_TRUE(parse_query("").empty());
}
