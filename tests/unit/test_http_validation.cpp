// Request records: validation (bounds, defaults, choices, text for numbers, error locations)
// and writing in member order.
#include <gtest/gtest.h>

#include "image_server/api/schemas.hpp"
#include "image_server/http/errors.hpp"

using image_server::Json;
using image_server::api::GenerationParams;
using image_server::api::ImageData;
using image_server::api::ImagesResponse;
using image_server::api::JobCreateRequest;
using image_server::api::JobResponse;
using image_server::http::RequestValidationError;
using image_server::http::ValidationIssue;

namespace {

// The issues of validating `body` as GenerationParams (none when it passes).
template <class Record = GenerationParams>
std::vector<ValidationIssue> issues_of(const Json& body) {
    // Parses with the location prefix {"body"}, so every reported location starts with "body"; a
    // RequestValidationError carries all issues found, and a parse that does not throw yields an
    // empty list.
    try {
        Record::record().parse(body, {"body"});
    } catch (const RequestValidationError& e) {
        return e.issues();
    }
    return {};
}

// Joins the location parts with dots, e.g. {"body", "images", "1"} gives "body.images.1"; an empty
// location gives an empty string.
std::string location(const ValidationIssue& issue) {
    std::string out;
    for (const auto& part : issue.location) out += (out.empty() ? "" : ".") + part;
    return out;
}

// Starts from a body whose required prompt is valid, so only the named field can fail; naming
// "prompt" replaces that value.
Json with(const char* name, Json value) {
    Json body{{"prompt", "a cat"}};
    body[name] = std::move(value);
    return body;
}

}  // namespace

// An undeclared member ("unknown") is ignored rather than refused, and every omitted field takes
// its default.
TEST(Validation, GenerationParamsDefaultsAndUnknownMembers) {
    auto p = GenerationParams::record().parse(Json{{"prompt", "a cat"}, {"unknown", 1}});
    EXPECT_EQ(p.prompt, "a cat");
    EXPECT_EQ(p.model, std::nullopt);
    EXPECT_EQ(p.n, 1);
    EXPECT_EQ(p.negative_prompt, "");
    EXPECT_EQ(p.steps, std::nullopt);
    EXPECT_EQ(p.seed, std::nullopt);
    EXPECT_EQ(p.response_format, "b64_json");
    EXPECT_EQ(p.output_format, "png");
    EXPECT_EQ(p.output_compression, 100);

    // The job request defaults response_format to "url", unlike GenerationParams' "b64_json", so a
    // derived record can override a base default.
    auto job = JobCreateRequest::record().parse(Json{{"prompt", "a cat"}});
    EXPECT_EQ(job.response_format, "url");
    EXPECT_TRUE(job.images.empty());
}

// Each case sets one field on an otherwise valid body, so a failing case must yield exactly one
// issue, located at that field.
TEST(Validation, BoundsOfTheGenerationFields) {
    struct Case {
        const char* field;
        Json value;
        bool passes;
    };
    const Case cases[] = {
        {"prompt", std::string(10000, 'x'), true},
        {"prompt", std::string(10001, 'x'), false},
        {"prompt", "", false},
        {"prompt", "   ", true},
        {"prompt", std::string("\xC3\xA9") + std::string(9999, 'x'), true},  // characters, not bytes
        {"n", 0, false},
        {"n", 4, true},
        {"n", 5, false},
        {"seed", nullptr, true},
        {"seed", -1, true},
        {"seed", -2, false},
        {"seed", 4294967295LL, true},
        {"seed", 4294967296LL, false},
        {"seed", 18446744073709551615ULL, false},
        {"seed", 1e300, false},
        {"guidance_scale", 0, true},
        {"guidance_scale", 30, true},
        {"guidance_scale", 30.5, false},
        {"guidance_scale", -0.1, false},
        {"steps", 0, false},
        {"steps", 100, true},
        {"steps", 101, false},
        {"steps", 2.5, false},
        {"steps", 2.0, true},
        {"steps", true, false},
        {"output_format", "jpg", false},
        {"output_format", "webp", true},
        {"response_format", "url", true},
        {"response_format", "png", false},
        {"sampler", std::string(64, 's'), true},
        {"sampler", std::string(65, 's'), false},
        {"negative_prompt", std::string(10001, 'n'), false},
        {"output_compression", -1, false},
        {"model", 5, false},
        {"size", nullptr, true},
    };
    // A passing case needs no issues; a failing one needs exactly one.
    for (const auto& c : cases) {
        auto issues = issues_of(with(c.field, c.value));
        if (c.passes) {
            // Google Test evaluates the streamed message only when the check fails, so issues[0]
            // is read only when there is at least one issue.
            EXPECT_TRUE(issues.empty()) << c.field << " = " << c.value.dump() << ": " << issues[0].message;
        } else {
            // Fails fast so that issues[0] below is never read from an empty list.
            ASSERT_EQ(issues.size(), 1u) << c.field << " = " << c.value.dump();
            EXPECT_EQ(location(issues[0]), std::string("body.") + c.field) << c.value.dump();
        }
    }
    // With prompt absent and n valid, the only issue is the missing required field.
    auto missing = issues_of(Json{{"n", 2}});
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(location(missing[0]), "body.prompt");
    EXPECT_EQ(missing[0].message, "Field required");
}

// Only the first issue's message is checked; every body but the last differs from a valid one in a
// single field.
TEST(Validation, MessagesSayWhatIsWrong) {
    struct Case {
        Json body;
        std::string message;
    };
    const Case cases[] = {
        {with("n", 0), "Input should be greater than or equal to 1"},
        {with("n", 9), "Input should be less than or equal to 4"},
        {with("guidance_scale", 31), "Input should be less than or equal to 30"},
        {with("n", "two"), "Input should be a valid integer, unable to parse string as an integer"},
        {with("n", 1.5), "Input should be a valid integer, got a number with a fractional part"},
        {with("guidance_scale", "nan"), "Input should be a valid number, unable to parse string as a number"},
        {with("prompt", ""), "String should have at least 1 character"},
        {with("sampler", std::string(65, 's')), "String should have at most 64 characters"},
        {with("output_format", "jpg"), "Input should be 'png', 'jpeg' or 'webp'"},
        {with("model", 3), "Input should be a valid string"},
        {Json::array(), "Input should be an object"},
    };
    // Each message must match exactly, bound numbers included, e.g. n = 9 must report the upper
    // bound 4.
    for (const auto& c : cases) {
        auto issues = issues_of(c.body);
        ASSERT_FALSE(issues.empty()) << c.body.dump();
        EXPECT_EQ(issues[0].message, c.message) << c.body.dump();
    }
}

// Text is trimmed before conversion (" -1 " gives -1), and a text number goes through the same
// bounds as a JSON number.
TEST(Validation, NumbersWrittenAsTextAreRead) {
    // Form fields arrive as text.
    auto p = GenerationParams::record().parse(
        Json{{"prompt", "x"}, {"n", "2"}, {"guidance_scale", "3.5"}, {"seed", " -1 "}, {"steps", "7"}});
    EXPECT_EQ(p.n, 2);
    EXPECT_DOUBLE_EQ(*p.guidance_scale, 3.5);
    EXPECT_EQ(p.seed, -1);
    EXPECT_EQ(p.steps, 7);
    // A JSON integer is accepted for the floating-point guidance_scale and read as 7.0.
    auto integral = GenerationParams::record().parse(Json{{"prompt", "x"}, {"guidance_scale", 7}});
    EXPECT_DOUBLE_EQ(*integral.guidance_scale, 7.0);
    // An empty text is not a number; leaving the field out gives the default.
    auto issues = issues_of(Json{{"prompt", "x"}, {"steps", ""}});
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(location(issues[0]), "body.steps");
}

// A list over its item limit is reported at the list itself, while a bad item is reported at its
// index, here "1" for the number 5.
TEST(Validation, ListItemsHaveTheirIndexInTheLocation) {
    // Five items against an item limit of four, as the fourth body below shows passing.
    auto too_many = issues_of<JobCreateRequest>(with("images", Json::array({"a", "b", "c", "d", "e"})));
    ASSERT_EQ(too_many.size(), 1u);
    EXPECT_EQ(location(too_many[0]), "body.images");
    auto bad_item = issues_of<JobCreateRequest>(with("images", Json::array({"a", 5})));
    ASSERT_EQ(bad_item.size(), 1u);
    EXPECT_EQ(location(bad_item[0]), "body.images.1");
    auto four = JobCreateRequest::record().parse(with("images", Json::array({"a", "b", "c", "d"})));
    EXPECT_EQ(four.images.size(), 4u);
}

// Validation keeps going after the first failure, and issues follow the record's declaration order
// (prompt, n, output_format) rather than the body's member order.
TEST(Validation, EveryFailingFieldIsReportedInDeclarationOrder) {
    auto issues = issues_of(Json{{"output_format", "gif"}, {"n", 0}});
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(location(issues[0]), "body.prompt");
    EXPECT_EQ(location(issues[1]), "body.n");
    EXPECT_EQ(location(issues[2]), "body.output_format");
}

// A document handed over gives its texts to the record: each long text is held once, the same
// buffer from the parsed document to the struct, never copied on the way (a body of long texts
// would otherwise be held once more by the checked value and once more by the record).
TEST(Validation, ADocumentHandedOverMovesItsTextsIntoTheRecord) {
    // The texts are long enough to be heap-allocated, so comparing data() pointers shows whether a
    // buffer was moved or copied.
    const auto& record = JobCreateRequest::record();
    auto document = [] {
        return Json{{"prompt", std::string(5000, 'p')},
                    {"model", std::string(100000, 'm')},
                    {"images", {std::string(100000, 'a'), std::string(100000, 'b')}}};
    };
    struct Buffers {
        const char* prompt;
        const char* model;
        const char* first;
        const char* second;
    };
    // Takes the body by non-const reference because get_ref<std::string&> hands out the stored
    // strings themselves, not copies.
    auto buffers_of = [](Json& body) {
        return Buffers{body["prompt"].get_ref<std::string&>().data(), body["model"].get_ref<std::string&>().data(),
                       body["images"][0].get_ref<std::string&>().data(),
                       body["images"][1].get_ref<std::string&>().data()};
    };
    auto expect_same = [](const JobCreateRequest& job, const Buffers& held) {
        EXPECT_EQ(job.prompt.data(), held.prompt);
        ASSERT_TRUE(job.model);
        EXPECT_EQ(job.model->data(), held.model);
        ASSERT_EQ(job.images.size(), 2u);
        EXPECT_EQ(job.images[0].data(), held.first);
        EXPECT_EQ(job.images[1].data(), held.second);
        EXPECT_EQ(job.images[1], std::string(100000, 'b'));
    };
    // The route's two steps: the document validated, then the checked value read.
    Json body = document();
    // Addresses are taken before the body is moved away; a moved string keeps its heap buffer, so
    // the same addresses should reappear in the record.
    const Buffers held = buffers_of(body);
    std::vector<std::string> at{"body"};
    std::vector<ValidationIssue> issues;
    // validate takes the document by rvalue and returns the checked value, appending issues to the
    // list passed in rather than throwing.
    Json checked = record.validate(std::move(body), at, issues);
    ASSERT_TRUE(issues.empty());
    // read consumes the checked value, so its strings can end up in the struct without a copy.
    expect_same(record.read(std::move(checked)), held);
    // And both at once.
    Json whole = document();
    const Buffers parsed = buffers_of(whole);
    // parse performs both steps at once, and the buffers must survive it in the same way.
    expect_same(record.parse(std::move(whole)), parsed);
}

// The expected text pins both member order and how unset values are written.
TEST(Validation, RecordsWriteTheirMembersInDeclarationOrder) {
    ImagesResponse r;
    r.created = 5;
    r.data.push_back(ImageData{std::nullopt, "http://h/v1/files/j/0.png", std::nullopt});
    r.model = "m";
    r.output_format = "png";
    r.size = "512x512";
    r.seed = 7;
    r.usage.guidance_scale = 1.0;
    // An unset optional is written as null, and the unset usage record is written in full with
    // zero values.
    EXPECT_EQ(ImagesResponse::record().write(r).dump(),
              R"({"created":5,"data":[{"b64_json":null,"url":"http://h/v1/files/j/0.png","revised_prompt":null}],)"
              R"("model":"m","output_format":"png","size":"512x512","seed":7,"usage":{"seed":0,"width":0,)"
              R"("height":0,"steps":0,"guidance_scale":1.0,"queue_seconds":0.0,"generation_seconds":0.0}})");

    JobResponse job;
    job.id = "j";
    Json written = JobResponse::record().write(job);
    std::vector<std::string> keys;
    // The expected key order is not alphabetical, so the check holds only because Json iterates
    // members in the order they were inserted.
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "object", "kind", "status", "model", "created", "started",
                                              "finished", "queue_position", "progress", "error", "result"}));
    // object is filled in without being set here, and the unset error is written as null rather
    // than left out.
    EXPECT_EQ(written["object"], "image.job");
    EXPECT_TRUE(written["error"].is_null());
}

// collect adds this record's schema and the schemas it refers to under their component names.
TEST(Validation, JsonSchemaCarriesBoundsDefaultsAndDescriptions) {
    Json components = Json::object();
    JobCreateRequest::record().collect(components);
    const Json& props = components["JobCreateRequest"]["properties"];
    // Only prompt is required; every other member has a default or may be omitted.
    EXPECT_EQ(components["JobCreateRequest"]["required"], Json::array({"prompt"}));
    EXPECT_EQ(props["prompt"]["maxLength"], 10000);
    EXPECT_EQ(props["n"]["maximum"], 4);
    EXPECT_EQ(props["n"]["default"], 1);
    EXPECT_EQ(props["seed"]["description"], "Omit or -1 for random.");
    // The optional seed is described as anyOf, and its integer branch comes first and carries the
    // upper bound.
    EXPECT_EQ(props["seed"]["anyOf"][0]["maximum"], 4294967295LL);
    EXPECT_EQ(props["response_format"]["default"], "url");
    // Choice fields refer to a shared component by $ref instead of inlining their enum, which is
    // why OutputFormat shows up as its own component.
    EXPECT_EQ(props["response_format"]["$ref"], "#/components/schemas/ResponseFormat");
    EXPECT_EQ(props["images"]["maxItems"], 4);
    EXPECT_EQ(components["OutputFormat"]["enum"], Json::array({"png", "jpeg", "webp"}));
    // Member order follows the base record, then the added field.
    EXPECT_EQ(props.begin().key(), "prompt");
    // end() is one past the last member, so stepping back once gives the last member's key.
    EXPECT_EQ((--props.end()).key(), "images");
}

namespace {

// Reserves the full length once, so appending count copies never reallocates.
std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// `count` lists, each in the one before.
std::string nested(std::size_t count) { return std::string(count, '[') + std::string(count, ']'); }

// How a body ends: refused as text that is not JSON, or validated, with its issues and checked
// value.
struct Outcome {
    std::string refusal;
    std::vector<ValidationIssue> issues;
    Json checked;
};

// Works with any callable returning Json, so the same steps serve the full parse and the
// record-guided parse.
template <class Parse>
Outcome outcome(const image_server::http::RecordSchema& record, Parse parse) {
    Outcome out;
    Json document;
    try {
        // A body that is not JSON throws; only the first issue's message is kept, as the refusal,
        // and no validation runs.
        document = parse();
    } catch (const RequestValidationError& e) {
        out.refusal = e.issues().at(0).message;
        return out;
    }
    std::vector<std::string> where{"body"};
    // Validates a parsed body, appending issues to the outcome; the checked value is kept so the
    // two parses can be compared in full.
    out.checked = record.validate(document, where, out.issues);
    return out;
}

}  // namespace

// A body parsed for its record keeps only what the record reads, yet ends exactly as the whole
// document does: the same refusal of text that is not JSON, the same issues in the same order,
// the same checked value. Among the cases, the shapes that would cost most if built whole:
// millions of small values at the top, in a list field or in an undeclared member, and deep
// nesting, at a modest size.
TEST(Validation, ABodyParsedForItsRecordEndsAsTheWholeDocument) {
    // Each text holds 50001 comma-separated empty values, ready to sit inside a list.
    const std::string many_lists = repeated("[],", 50000) + "[]";
    const std::string many_objects = repeated("{},", 50000) + "{}";
    // The bodies cover a non-object top level, list fields too long or holding bad items,
    // undeclared members, repeated members, and text that fails at the start, in the middle or at
    // the end.
    const std::vector<std::string> bodies{
        "[" + many_lists + "]",
        "[" + many_objects + "]",
        nested(100000),
        R"({"prompt":"x","images":[)" + many_lists + "]}",
        R"({"prompt":"x","images":[)" + many_objects + "]}",
        R"({"prompt":"x","images":[{},[],"a",)" + nested(100000) + "]}",
        R"({"prompt":"x","images":)" + nested(100000) + "}",
        R"({"prompt":"x","images":["a","b","c","d"]})",
        R"({"prompt":"x","images":["a","b","c","d","e"]})",
        R"({"prompt":"x","junk":[)" + many_lists + R"(],"n":0,"size":[1]})",
        R"({"prompt":"x","junk":)" + nested(100000) + "}",
        R"({"prompt":"x","junk":{"prompt":[]},"steps":{"a":[1]},"seed":"7"})",
        // A repeated member counts with its last value, kept or dropped.
        R"({"prompt":[1,2],"images":[)" + many_lists + R"(],"prompt":"y","images":["a"]})",
        R"({"prompt":"x","images":["a"],"images":[)" + many_objects + "]}",
        R"({"prompt":null,"model":7,"n":"2","images":null})",
        "42",
        "\"text\"",
        // Not JSON: the same refusal, wherever the fault stands.
        R"({"prompt":"x","junk":[)" + many_lists,
        R"({"prompt":"x","junk":[[[1e400]]]})",
        R"({"prompt":"x","images":[)" + many_lists + ",1e400]}",
        R"({"prompt":"x"} [])",
        "[" + many_lists + "}",
        "",
    };
    const auto& record = JobCreateRequest::record();
    // The same text goes through the full parse and the record-guided parse, and the two outcomes
    // must agree in every part.
    for (const std::string& body : bodies) {
        // Shows only the first 60 characters with the total size, so a failure on a huge body
        // still prints a readable message.
        const std::string shown = body.substr(0, 60) + " (" + std::to_string(body.size()) + " bytes)";
        Outcome whole = outcome(record, [&] { return image_server::http::parse_json_body(body); });
        Outcome pruned = outcome(record, [&] { return image_server::http::parse_json_body(body, record); });
        EXPECT_EQ(pruned.refusal, whole.refusal) << shown;
        // Stops here on a count mismatch, since the loop below indexes both issue lists by
        // whole.issues.
        ASSERT_EQ(pruned.issues.size(), whole.issues.size()) << shown;
        for (std::size_t i = 0; i < whole.issues.size(); ++i) {
            EXPECT_EQ(location(pruned.issues[i]), location(whole.issues[i])) << shown;
            EXPECT_EQ(pruned.issues[i].message, whole.issues[i].message) << shown;
        }
        EXPECT_EQ(pruned.checked, whole.checked) << shown;
    }
    // What is kept is only what the record reads: the small values are gone.
    const std::string costly = R"({"prompt":"x","junk":[)" + many_lists + R"(],"images":[)" + many_objects + "]}";
    // An undeclared member and a list of 50001 objects against an item limit of four leave so
    // little kept that the rewritten document is under 100 bytes.
    EXPECT_LT(image_server::http::parse_json_body(costly, record).dump().size(), 100u);
}
