/*
 * Tests for the text, codec, JSON and error helpers: rounding and number formatting, UTF-8 repair,
 * string and number parsing, base64 and digests, compact JSON output, and how the error kinds
 * relate. Each test is a table of inputs with expected results or a short run of checks, and no
 * state is shared between tests. Expected doubles are compared exactly, so each one must be the
 * double nearest the decimal written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "image_server/core/errors.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/json.hpp"
#include "image_server/util/text.hpp"

using namespace image_server;
using namespace image_server::util;

// round_half_even works on the exact binary value of x, and only a value that is exactly a half,
// as 12.25 and 0.125 are, goes to the even digit. 0.375 is exact too, but its last kept digit 7 is
// odd, so it goes up to 0.38.
TEST(Rounding, HalfToEvenOnTheExactValue) {
    struct Case {
        double x;
        int digits;
        double expected;
    } cases[] = {
        {12.25, 1, 12.2},    // exact half: to even
        {15.25, 1, 15.2},
        {0.125, 2, 0.12},
        {0.375, 2, 0.38},
        {2.675, 2, 2.67},    // binary value lies below the half
        {31.7123, 1, 31.7},
        {7.4, 1, 7.4},
        {8.0 - 0.6, 1, 7.4},  // 7.3999999... rounds up
        {10.4 - 0.6, 1, 9.8},
        {0.5, 0, 0.0},
        {1.5, 0, 2.0},
        {2.5, 0, 2.0},
        {-2.5, 0, -2.0},
        {1.0, 1, 1.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(round_half_even(c.x, c.digits), c.expected) << c.x << " to " << c.digits;
}

// format_fixed keeps the digits asked for, trailing zeros included (6.0), and resolves exact ties
// to even: 5.5 gives 6 and 4.5 gives 4.
TEST(Rounding, FixedTextTable) {
    struct Case {
        double x;
        int digits;
        const char* expected;
    } cases[] = {
        {7.996, 0, "8"}, {5.99, 0, "6"}, {5.5, 0, "6"}, {4.5, 0, "4"}, {15.4, 0, "15"},
        {6.0, 1, "6.0"}, {45.0, 1, "45.0"}, {12.25, 1, "12.2"}, {0.125, 2, "0.12"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_fixed(c.x, c.digits), c.expected) << c.x;
}

// The table fixes where float_text switches to exponent form. 1e15 is written out but 1e16 is not,
// and 0.0001 is written out but 0.00001 is not, with two exponent digits. 0.1 + 0.2 shows that
// every digit needed to read the same double back is kept.
TEST(FloatText, ShortestRoundTripWithFraction) {
    struct Case {
        double x;
        const char* expected;
    } cases[] = {
        {1.0, "1.0"},
        {7.4, "7.4"},
        {5.4, "5.4"},
        {8.0, "8.0"},
        {0.5, "0.5"},
        {11.994140625, "11.994140625"},
        {10.72, "10.72"},
        {7.95, "7.95"},
        {16.0 * 0.67, "10.72"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789.0, "123456789.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {1e22, "1e+22"},
        {1.5e-7, "1.5e-07"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.x), c.expected);
}

TEST(FloatText, NumberTextKeepsWholeNumbersWhole) {
    // Whole values get no fraction here, unlike float_text's 1.0.
    EXPECT_EQ(number_text(6), "6");
    EXPECT_EQ(number_text(12), "12");
    EXPECT_EQ(number_text(6.5), "6.5");
    EXPECT_EQ(number_text(-3), "-3");
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xFF\xFE" "b", "a" + R + R + "b"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xC3", R},                           // truncated two-byte sequence
        {"\xE2\x82", R},                       // truncated three-byte sequence: one maximal subpart
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},      // euro sign
        {"\xED\xA0\x80", R + R + R},           // surrogate: E D not followed by A0 is invalid
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", R + R},                   // overlong
        {"\x80", R},
    };
    // A sequence that was valid so far but is cut short becomes one replacement ("\xE2\x82" gives
    // one R). Bytes that cannot continue a valid sequence are replaced one by one, as in the
    // surrogate and overlong cases.
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_replace(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Strings, TrimSplitJoinParse) {
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim_right("  model loaded   "), "  model loaded");
    // split keeps empty fields, and split_lines takes \r\n as a single break alongside a lone \n
    // or \r.
    EXPECT_EQ(split("a,b,,c", ','), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(join({"cuda", "cpu"}, ", "), "cuda, cpu");
}

TEST(Strings, ParseNumbers) {
    // Text, then the integer it gives (none: refused).
    const std::pair<const char*, std::optional<long long>> ints[] = {
        {" 06 ", 6}, {"+7", 7}, {"-7", -7}, {"0", 0}, {"9223372036854775807", 9223372036854775807},
        {"6a", {}}, {"", {}}, {"+", {}}, {"-", {}}, {"+-5", {}}, {"-+5", {}}, {"--5", {}},
        {"++5", {}}, {"5 5", {}}, {"0x10", {}}, {"1.0", {}}, {"9223372036854775808", {}},
    };
    // v starts at 42, so after a refusal the check shows that parse_int left it untouched.
    // Surrounding spaces and one sign are accepted, while two signs, inner spaces, hex, fractions
    // and one past the int64 maximum are refused.
    for (const auto& [text, expected] : ints) {
        SCOPED_TRACE(text);
        long long v = 42;
        EXPECT_EQ(parse_int(text, v), expected.has_value());
        EXPECT_EQ(v, expected.value_or(42));
    }
    const std::pair<const char*, std::optional<double>> doubles[] = {
        {" 12282 ", 12282.0}, {"+1.5", 1.5}, {"-1.5e3", -1500.0}, {".5", 0.5}, {"-.5", -0.5},
        {"[N/A]", {}}, {"+-1.5", {}}, {"-+1.5", {}}, {"nan", {}}, {"NaN", {}}, {"-nan", {}},
        {"inf", {}}, {"+inf", {}}, {"-infinity", {}}, {".", {}}, {"", {}}, {"1e", {}},
        {"1e400", {}},
    };
    // parse_double also leaves d at 42.0 on refusal. It refuses NaN and infinity in any spelling,
    // a bare point, a dangling exponent, and 1e400, which overflows a double.
    for (const auto& [text, expected] : doubles) {
        SCOPED_TRACE(text);
        double d = 42.0;
        EXPECT_EQ(parse_double(text, d), expected.has_value());
        EXPECT_EQ(d, expected.value_or(42.0));
    }
}

TEST(Codec, Base64RoundTripsAndSkipsForeignCharacters) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_decode("Zg=="), "f");
    // Characters outside the alphabet, here a newline and an asterisk, are skipped before
    // decoding.
    EXPECT_EQ(base64_decode("Zm9v\nYmFy"), "foobar");
    EXPECT_EQ(base64_decode("Zm9v*YmE="), "fooba");
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    // Unpadded input such as "Zg", and a lone character, are refused with InvalidArgument.
    EXPECT_THROW(base64_decode("Zg"), InvalidArgument);
    EXPECT_THROW(base64_decode("Z"), InvalidArgument);
}

TEST(Codec, UrlSafeBase64HasNoPadding) {
    std::string bytes(32, '\xFB');
    std::string text = base64url_encode_nopad(bytes);
    // 32 bytes are 256 bits, or 42.67 six-bit characters, so the text has 43 characters without
    // padding, where padded base64 would need 44.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(Codec, DigestsAndRandom) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    Digest d;
    d.update("a");
    d.update("bc");
    // Feeding a Digest in pieces must give the same hash as one call over the joined text.
    EXPECT_EQ(d.hex(), sha256_hex("abc"));
    EXPECT_EQ(secure_random_bytes(32).size(), 32u);
    EXPECT_NE(secure_random_bytes(16), secure_random_bytes(16));
    EXPECT_TRUE(constant_time_equal("key", "key"));
    EXPECT_FALSE(constant_time_equal("key", "kez"));
    // constant_time_equal must refuse inputs of unequal length as well as unequal content.
    EXPECT_FALSE(constant_time_equal("key", "keys"));
}

TEST(JsonHelpers, NullsLeftOutAtEveryDepthButArrayElementsStay) {
    Json in = Json::parse(R"({"a":null,"b":{"c":null,"d":1},"e":[{"f":null,"g":2},null]})");
    // Null members go at every depth, but the null element of e stays.
    EXPECT_EQ(without_nulls(in).dump(), R"({"b":{"d":1},"e":[{"g":2},null]})");
    Json ordered;
    ordered["z"] = 1;
    ordered["a"] = 1.0;
    // Members keep insertion order, z before a, and a float keeps its .0.
    EXPECT_EQ(dump_compact(ordered), R"({"z":1,"a":1.0})");
}

TEST(JsonHelpers, CompactTextIsTheLibrarysOwn) {
    // This is the library's compact form: no indent, non-ASCII text kept as it is, and invalid
    // UTF-8 replaced rather than thrown on.
    auto library = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
    const std::vector<std::string> strings{
        "", "plain", "with \"quotes\"", "back\\slash", "tab\tnew\nline\r", std::string("nul\0byte", 8),
        "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "bad \xff\xfe utf-8 \xc3", "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"};
    const std::vector<Json> scalars{
        nullptr, true, false, 0, -1, 42, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 1.0,
        23.5, 0.1, 1e300, -2.5e-300, std::nan(""), INFINITY, -INFINITY};
    std::vector<Json> values = scalars;
    for (const auto& s : strings) values.emplace_back(s);
    values.push_back(Json::object());
    values.push_back(Json::array());
    values.push_back(Json::parse(R"({"a":null,"b":{"c":null},"e":[null,{"f":null,"g":[]}],"h":{}})"));
    // Nested values built from the pieces above, the same ones on every run.
    std::uint32_t seed = 12345;
    // A linear congruential generator on a 32-bit unsigned value that wraps, so the same seed
    // gives the same values on every run.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    // Pieces come from the values made so far, up to a bound that keeps them small.
    const std::size_t base = values.size();
    for (std::size_t i = 0; i < 300; ++i) {
        Json object = Json::object();
        Json array = Json::array();
        for (std::uint32_t n = next() % 6; n > 0; --n) {
            // The pool grows by one object each iteration, but pieces come only from the first
            // base + i / 30 values. Built objects therefore join the choices at one per 30
            // iterations, so the 300th iteration can pick from just nine of them.
            const Json& piece = values[next() % (base + i / 30)];
            // Each key ends in its n, which falls by one each time, so no piece overwrites another
            // in the same object.
            object[strings[next() % strings.size()] + std::to_string(n)] = piece;
            array.push_back(piece);
        }
        object["list"] = array;
        values.push_back(object);
    }
    for (const auto& v : values) {
        EXPECT_EQ(dump_compact(v), library(v));
        EXPECT_EQ(dump_compact_without_nulls(v), library(without_nulls(v)));
    }
}

TEST(Errors, KindsStayApart) {
    // A handler of runtime failures must not catch model, engine or config failures.
    auto caught_as_runtime = [](auto&& thrower) {
        try {
            thrower();
        } catch (const RuntimeError&) {
            return true;
        } catch (...) {
            return false;
        }
        return false;
    };
    EXPECT_FALSE(caught_as_runtime([] { throw ModelError("m"); }));
    EXPECT_FALSE(caught_as_runtime([] { throw EngineError("e"); }));
    // Of these three, QueueFullError is the only one a RuntimeError handler catches.
    EXPECT_TRUE(caught_as_runtime([] { throw QueueFullError("q"); }));
    bool escaped = false;
    try {
        // The inner handler takes every std::exception, yet InvalidConfig must pass it by and
        // reach the outer handler with exit status 1.
        try {
            throw InvalidConfig("Invalid config file x: y");
        } catch (const std::exception&) {
            ADD_FAILURE() << "an ordinary handler caught the program-ending failure";
        }
    } catch (const InvalidConfig& e) {
        escaped = e.exit_status() == 1;
    }
    EXPECT_TRUE(escaped);

    GenerationCancelled cancelled;
    // GenerationCancelled is used through an EngineError reference, and its code and message must
    // come through that base.
    const EngineError& as_engine = cancelled;
    EXPECT_EQ(as_engine.code(), "cancelled");
    EXPECT_STREQ(as_engine.what(), "Generation was cancelled");
    EXPECT_EQ(EngineError("boom").code(), "engine_error");
}
