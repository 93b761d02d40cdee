// The request pipeline's pure steps: output size and rounding, and base64 reference images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image_server/api/images.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/util/codec.hpp"

using image_server::ApiError;
using image_server::ModelProfile;
using namespace image_server::api;

namespace {

// Only the id and the default width and height are set; every other field keeps its
// default-constructed value. resolve_size falls back on these defaults when the size is automatic.
ModelProfile profile_with_defaults(int width, int height) {
    ModelProfile profile;
    profile.id = "test-model";
    profile.defaults.width = width;
    profile.defaults.height = height;
    return profile;
}

// Runs `call` and returns the ApiError it throws. If the call returns normally, the test is marked
// failed and an empty error with status 0 comes back, so the caller's checks still run and fail.
template <class F>
ApiError refusal_of(F&& call) {
    try {
        call();
    } catch (const ApiError& e) {
        return e;
    }
    ADD_FAILURE() << "no refusal";
    return ApiError(0, "", "");
}

}  // namespace

// Sides round to the nearest multiple of 16, with halves going up: 1000/16 = 62.5 gives 63*16 =
// 1008, and 1032/16 = 64.5 gives 1040. Results are clamped to 256..2048. Zero, negative values,
// -inf and NaN all land on 256, while 1e300 and inf land on 2048.
TEST(RoundSide, NearestMultipleOfSixteenWithinTheSideRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, int> table[] = {
        {1000, 1008}, {264, 272},  {300, 304},   {257, 256},   {2039, 2032}, {2040, 2048}, {2047, 2048},
        {5000, 2048}, {263.99, 256}, {0, 256},   {-40, 256},   {1e300, 2048}, {inf, 2048}, {-inf, 256},
        {nan, 256},   {1024, 1024}, {1031.99, 1024}, {1032, 1040},
    };
    for (const auto& [v, side] : table) EXPECT_EQ(round_side(v), side) << v;
}

// The separator may be 'x', 'X' or the UTF-8 multiplication sign. Any ASCII whitespace is allowed
// around either number, and leading zeros are accepted. Each side is then rounded as round_side
// does, so 1000 becomes 1008 and 257 becomes 256.
TEST(ResolveSize, ExplicitSizesAreParsedAndRounded) {
    const auto profile = profile_with_defaults(1024, 1024);
    const std::vector<std::pair<int, int>> refs{{800, 600}};
    const std::tuple<std::string, int, int> table[] = {
        {"1000x1000", 1008, 1008},
        {" 1024 X 768 ", 1024, 768},
        {"\t1024\n x\r\n768\f", 1024, 768},
        {"1024\xC3\x97" "1024", 1024, 1024},
        {"256x2048", 256, 2048},
        {"0000000000000000000000256x02048", 256, 2048},
        {"300x257", 304, 256},
    };
    for (const auto& [size, width, height] : table) {
        EXPECT_EQ(resolve_size(size, {}, profile), std::pair(width, height)) << size;
        // An explicit size wins over the shape of the references.
        EXPECT_EQ(resolve_size(size, refs, profile), std::pair(width, height)) << size;
    }
}

// A bad shape and a bad range give different messages. A well-formed number too big for any
// integer type is reported as out of range, not as malformed.
TEST(ResolveSize, RefusesMalformedAndOutOfRangeSizes) {
    const auto profile = profile_with_defaults(1024, 1024);
    const std::string malformed = "size must look like '1024x1024' or 'auto'";
    const std::string out_of_range = "Width and height must be between 256 and 2048";
    const std::pair<std::string, std::string> table[] = {
        {"1024*1024", malformed},
        {"1024", malformed},
        {"   ", malformed},
        {"x1024", malformed},
        {"1024x", malformed},
        {"1024xx1024", malformed},
        {"1024 x 1024 px", malformed},
        {"-256x256", malformed},
        {"+256x256", malformed},
        {"1024.0x1024", malformed},
        {"1024\xC3x1024", malformed},
        {"\xEF\xBC\x91" "024x1024", malformed},  // a full-width digit
        {"auto x", malformed},
        {std::string("1024x1024\0", 10), malformed},
        {"255x1024", out_of_range},
        {"1024x255", out_of_range},
        {"4096x4096", out_of_range},
        {"2049x2048", out_of_range},
        {"0x0", out_of_range},
        {"99999999999999999999x1", out_of_range},
        {"1024x18446744073709552640", out_of_range},
        // A long run of digits is read once, not tried at every split.
        {std::string(1 << 20, '7') + "x1024", out_of_range},
        {std::string(1 << 20, '7') + "*1024", malformed},
    };
    for (const auto& [size, message] : table) {
        ApiError e = refusal_of([&] { resolve_size(size, {}, profile); });
        EXPECT_EQ(e.status(), 400) << size.substr(0, 40);
        EXPECT_EQ(e.code(), "invalid_size");
        EXPECT_EQ(e.message(), message) << size.substr(0, 40);
        EXPECT_EQ(e.param(), "size");
    }
}

// The first reference's ratio is kept at the profile's default area, then each side is rounded.
// For 800x600 at 1024*1024: width sqrt(1048576*4/3) = 1182.4 rounds to 1184, and height
// sqrt(1048576*3/4) = 886.8 rounds to 880. For 1920x1080: 1365.3 gives 1360, and 768 stays 768.
TEST(ResolveSize, AutomaticSizeFollowsTheFirstReference) {
    const auto profile = profile_with_defaults(1024, 1024);
    const std::tuple<int, int, int, int> table[] = {
        {800, 600, 1184, 880},
        {1920, 1080, 1360, 768},
        {512, 512, 1024, 1024},
        {100, 1000, 320, 2048},  // the long side is clamped, so the area is not kept
        {2048, 1, 2048, 256},
        {1, 1, 1024, 1024},
    };
    // An absent size, an empty size and "auto" in any letter case with surrounding whitespace all
    // choose the automatic size.
    const std::optional<std::string> automatic[] = {std::nullopt, "", "auto", " AUTO ", "\tAuto\n"};
    for (const auto& size : automatic) {
        for (const auto& [w, h, width, height] : table) {
            // Only the first reference counts.
            const std::vector<std::pair<int, int>> refs{{w, h}, {300, 2000}};
            EXPECT_EQ(resolve_size(size, refs, profile), std::pair(width, height))
                << size.value_or("(absent)") << " " << w << "x" << h;
        }
    }
}

// With no references, the profile default is returned as it stands. With references, their shape
// is fitted to the default's area.
TEST(ResolveSize, AutomaticSizeWithoutReferencesIsTheProfileDefault) {
    // Not rounded: the catalog's own numbers, even off the multiple of 16.
    const auto profile = profile_with_defaults(1000, 750);
    const std::optional<std::string> automatic[] = {std::nullopt, "", " auto"};
    for (const auto& size : automatic) EXPECT_EQ(resolve_size(size, {}, profile), std::pair(1000, 750));
    // The references' shape takes the default area.
    EXPECT_EQ(resolve_size(std::nullopt, {{800, 600}}, profile), std::pair(1008, 752));
}

// Plain padded base64 is accepted, or a data URL whose text after the comma is such base64; the
// media type before the comma is not checked. Empty input gives empty bytes. The second argument
// is the image index, used only in error messages.
TEST(DecodeB64Image, StrictBase64OrADataUrl) {
    const std::pair<std::string, std::string> table[] = {
        {"Zm9vYmFy", "foobar"},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"", ""},
        {"data:image/png;base64,Zm9v", "foo"},
        {"data:,Zm9v", "foo"},
        {"data:image/png;base64,", ""},
        {"data:text/plain;charset=utf-8;base64,Zm9vYmFy", "foobar"},
    };
    for (const auto& [value, bytes] : table) EXPECT_EQ(decode_b64_image(value, 0), bytes) << value;

    // Every byte value appears twice, plus one more byte. This round-trips through the project's
    // own encoder, so the decoder is checked against the encoder's full alphabet.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    all += all + "x";
    EXPECT_EQ(decode_b64_image(image_server::util::base64_encode(all), 0), all);
}

// Refused inputs include whitespace anywhere, the URL-safe alphabet, missing or surplus padding,
// padding mid-string, and non-ASCII or NUL bytes. The index 3 appears as images[3] in the message
// and as images.3 in the param.
TEST(DecodeB64Image, RefusesAnythingButStrictBase64) {
    const std::string table[] = {
        "data:image/png;base64",  // no comma
        "data:",
        "Zm9v\nYmFy",
        "Zm9vYmFy\n",
        " Zm9vYmFy",
        "Zm9v YmFy",
        "Zm9v\r\nYmFy",
        "Zm-_",  // URL-safe alphabet
        "Zg",
        "Zg=",
        "Zm9v=",
        "Z===",
        "Zm9v====",
        "Zg==Zg==",
        "Zm=v",
        "Zm9v\xC3\xA9",
        std::string("Zm9v\0\0\0\0", 8),
        "DATA:,Zm9v",  // only "data:" in lower case starts a data URL
        "data:a,b,Zm9v",
        "data:image/png;base64,Zm9v\n",
    };
    for (const auto& value : table) {
        ApiError e = refusal_of([&] { decode_b64_image(value, 3); });
        EXPECT_EQ(e.status(), 400) << value;
        EXPECT_EQ(e.code(), "invalid_image");
        EXPECT_EQ(e.message(), "images[3] is not valid base64");
        EXPECT_EQ(e.param(), "images.3");
    }
}
