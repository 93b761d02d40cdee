// Form bodies: multipart parts in order with files and text, URL-encoded forms, limits.
#include <gtest/gtest.h>

#include "image_server/http/errors.hpp"
#include "image_server/http/multipart.hpp"

using image_server::http::FormLimits;
using image_server::http::HttpException;
using image_server::http::header_parameter;
using image_server::http::read_form;

namespace {

// Every body built below uses the boundary XyZ, so each part opens with the line --XyZ and the
// body closes with END.
const std::string TYPE = "multipart/form-data; boundary=XyZ";

// Builds a part with no filename parameter, which read_form takes as a text field; the trailing
// CRLF belongs to the delimiter that follows.
std::string text_part(const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// Builds a part with a filename parameter, which marks it as a file even when the filename is
// empty; the bytes go in unchanged.
std::string file_part(const std::string& name, const std::string& filename, const std::string& bytes) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n";
}

// The closing delimiter is the boundary followed by two dashes; a body without it is refused with
// 400 in the limits test.
const std::string END = "--XyZ--\r\n";

// Returns the status of the HttpException that read_form throws, or 0 when the form is read; any
// other exception type passes out of the helper.
int refusal_status(const std::string& type, const std::string& body, const FormLimits& limits = {}) {
    try {
        read_form(type, body, limits);
    } catch (const HttpException& e) {
        return e.status();
    }
    return 0;
}

}  // namespace

TEST(Multipart, PartsInOrderWithRepeatedNames) {
    // The boundary text inside a part is only a boundary after a line break.
    std::string png("\x89PNG\r\n\x1a--XyZ-inside\0bytes", 24);
    // The preamble before the first delimiter and the epilogue after END are skipped. The png
    // bytes hold an XyZ run that does not start a line, and their explicit length keeps the string
    // from stopping at the embedded NUL.
    std::string body = "preamble\r\n" + file_part("image", "a.png", png) + text_part("prompt", "a cat") +
                       file_part("image[]", "", "") + text_part("image", "text, not a file") +
                       file_part("image", "c.png", "C") + text_part("n", "1") + text_part("n", "2") + END +
                       "epilogue";
    auto form = read_form(TYPE, body);
    // There are seven parts because repeated names (image three times, n twice) stay separate
    // entries in body order instead of being merged.
    ASSERT_EQ(form.size(), 7u);
    EXPECT_EQ(form[0].name, "image");
    EXPECT_EQ(form[0].filename, "a.png");
    EXPECT_EQ(form[0].content_type, "image/png");
    EXPECT_EQ(form[0].value(), png);
    EXPECT_EQ(form[1].name, "prompt");
    EXPECT_FALSE(form[1].is_file());
    EXPECT_EQ(form[1].value(), "a cat");
    EXPECT_EQ(form[2].name, "image[]");
    EXPECT_TRUE(form[2].is_file());  // an empty file name still marks a file
    EXPECT_EQ(form[2].value(), "");
    // This part is named image but has no filename, so its name does not make it a file.
    EXPECT_FALSE(form[3].is_file());
    EXPECT_EQ(form[4].value(), "C");
    // The second n keeps its own index, so the first n is not overwritten.
    EXPECT_EQ(form[6].value(), "2");
}

TEST(Multipart, QuotedBoundaryAndParameters) {
    // The quotes are stripped, and the space and semicolon inside them stay part of the value.
    EXPECT_EQ(header_parameter("multipart/form-data; boundary=\"a b;c\"", "boundary"), "a b;c");
    // The escaped quote does not end the quoted name early, so the later filename parameter is
    // still found.
    EXPECT_EQ(header_parameter("form-data; name=\"x\\\"y\"; filename=f.png", "filename"), "f.png");
    EXPECT_EQ(header_parameter("form-data; name=\"x\\\"y\"; filename=f.png", "name"), "x\"y");
    // A parameter without a value is skipped, and names match regardless of case.
    EXPECT_EQ(header_parameter("form-data; flag; NAME=z", "name"), "z");
    EXPECT_EQ(header_parameter("form-data", "name"), std::nullopt);
    const std::string body = text_part("a", "1") + END;
    // read_form unquotes the boundary as well, so the parts built with XyZ still match.
    auto form = read_form("multipart/form-data; boundary=\"XyZ\"", body);
    ASSERT_EQ(form.size(), 1u);
    EXPECT_EQ(form[0].value(), "1");
}

TEST(Multipart, UrlEncodedAndOtherTypes) {
    // Plus becomes a space in URL-encoded values, and no URL-encoded field counts as a file.
    const std::string encoded = "prompt=a+cat&n=2&image=x", json = R"({"prompt":"x"})";
    auto form = read_form("application/x-www-form-urlencoded", encoded);
    ASSERT_EQ(form.size(), 3u);
    EXPECT_EQ(form[0].value(), "a cat");
    EXPECT_FALSE(form[2].is_file());
    // Any other type, including an empty one, gives an empty form instead of an error.
    EXPECT_TRUE(read_form("application/json", json).empty());
    EXPECT_TRUE(read_form("", encoded).empty());
}

TEST(Multipart, UnreadableFormsAndLimitsAre400) {
    // Each limit case below exceeds exactly one of these limits by one unit: 3 parts against 2, 5
    // field bytes against 4, 9 file bytes against 8, 200 head bytes against 100. The last check
    // sits exactly on them.
    FormLimits small{.max_parts = 2, .max_field_bytes = 4, .max_file_bytes = 8, .max_part_head_bytes = 100};
    struct Case {
        std::string type;
        std::string body;
        FormLimits limits;
    };
    // Each case fails for one reason: a missing or unmatched boundary, a part head without
    // form-data or name, a header line without a colon, junk after the opening delimiter, an
    // oversized boundary, or one exceeded limit.
    const Case cases[] = {
        {"multipart/form-data", text_part("a", "1") + END, {}},                       // no boundary
        {TYPE, text_part("a", "1"), {}},                                              // no closing boundary
        {TYPE, "nothing here", {}},                                                   // no boundary at all
        {TYPE, "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n" + END, {}},           // no disposition
        {TYPE, "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n" + END, {}},     // no name
        {TYPE, "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n" + END, {}},
        {TYPE, "--XyZ\r\nbroken header\r\n\r\nx\r\n" + END, {}},
        {TYPE, "--XyZjunk\r\n" + text_part("a", "1").substr(7) + END, {}},
        {TYPE, text_part("a", "1") + text_part("b", "2") + text_part("c", "3") + END, small},
        {TYPE, text_part("a", "12345") + END, small},
        {TYPE, file_part("image", "a.png", "123456789") + END, small},
        {TYPE, "--XyZ\r\nContent-Disposition: form-data; name=a; x=" + std::string(200, 'x') + "\r\n\r\n1\r\n" + END,
         small},
        {"application/x-www-form-urlencoded", "a=1&b=2&c=3", small},
        {"application/x-www-form-urlencoded", "a=12345", small},
        {"multipart/form-data; boundary=" + std::string(201, 'b'), "", {}},
    };
    // The start of the body is printed on failure so that the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(refusal_status(c.type, c.body, c.limits), 400) << c.body.substr(0, 80);
    // Exactly at the limits is fine.
    EXPECT_EQ(refusal_status(TYPE, text_part("a", "1234") + file_part("f", "f", "12345678") + END, small), 0);
}
