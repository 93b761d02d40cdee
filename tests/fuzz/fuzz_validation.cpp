// Request bodies as the server reads them: parsed (text that is not JSON is refused at "body"),
// then through the request records, whose validation either refuses the JSON with located
// issues or yields a record that writes back to JSON that validates to the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image_server/api/schemas.hpp"

using image_server::Json;

namespace {

template <class T>
void check(const Json& input) {
    const auto& record = T::record();
    std::vector<std::string> location{"body"};
    std::vector<image_server::http::ValidationIssue> issues;
    Json checked = record.validate(input, location, issues);
    if (location.size() != 1) std::abort();  // the location is restored
    if (!issues.empty()) {
        for (const auto& issue : issues)
            if (issue.location.empty() || issue.location[0] != "body" || issue.message.empty()) std::abort();
        return;
    }
    Json written = record.write(record.read(checked));
    std::vector<image_server::http::ValidationIssue> again;
    Json rechecked = record.validate(written, location, again);
    if (!again.empty() || rechecked != written) std::abort();
    written.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsed as the server parses a body: text that is no JSON document is refused, and any other
    // failure (an exception of the JSON library's own) ends the run.
    Json input;
    try {
        input = image_server::http::parse_json_body(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const image_server::http::RequestValidationError& e) {
        if (e.issues().size() != 1 || e.issues()[0].location != std::vector<std::string>{"body"}) std::abort();
        return 0;
    }
    check<image_server::api::GenerationParams>(input);
    check<image_server::api::JobCreateRequest>(input);
    check<image_server::api::SetupEngineRequest>(input);
    // Form fields arrive as text: every member of an object as its dumped text.
    if (input.is_object()) {
        Json as_text = Json::object();
        for (auto it = input.begin(); it != input.end(); ++it)
            as_text[it.key()] = it.value().is_string() ? it.value() : Json(it.value().dump());
        check<image_server::api::GenerationParams>(as_text);
    }
    return 0;
}
