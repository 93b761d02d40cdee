// Request bodies as the server reads them: parsed (text that is not JSON is refused at "body";
// parsed for a record, the body ends exactly as the whole document does), then through the
// request records, whose validation either refuses the JSON with located issues or yields a
// record that writes back to JSON that validates to the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image_server/api/schemas.hpp"

using image_server::Json;

namespace {

bool same_issues(const std::vector<image_server::http::ValidationIssue>& a,
                 const std::vector<image_server::http::ValidationIssue>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].location != b[i].location || a[i].message != b[i].message) return false;
    return true;
}

// `text` parsed for the record alone (as the server parses a body) validates as the whole
// document `input` does: the same issues, the same checked value.
template <class T>
void check_pruned(std::string_view text, const Json& input) {
    const auto& record = T::record();
    Json pruned = image_server::http::parse_json_body(text, record);
    std::vector<std::string> location{"body"};
    std::vector<image_server::http::ValidationIssue> whole_issues;
    std::vector<image_server::http::ValidationIssue> pruned_issues;
    Json whole_checked = record.validate(input, location, whole_issues);
    Json pruned_checked = record.validate(pruned, location, pruned_issues);
    if (!same_issues(whole_issues, pruned_issues) || whole_checked != pruned_checked) std::abort();
}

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
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Json input;
    try {
        input = image_server::http::parse_json_body(text);
    } catch (const image_server::http::RequestValidationError& e) {
        if (e.issues().size() != 1 || e.issues()[0].location != std::vector<std::string>{"body"}) std::abort();
        // Parsed for a record, the text is refused with the same words.
        try {
            image_server::http::parse_json_body(text, image_server::api::JobCreateRequest::record());
        } catch (const image_server::http::RequestValidationError& again) {
            if (again.issues()[0].message != e.issues()[0].message) std::abort();
            return 0;
        }
        std::abort();
    }
    check_pruned<image_server::api::GenerationParams>(text, input);
    check_pruned<image_server::api::JobCreateRequest>(text, input);
    check_pruned<image_server::api::SetupEngineRequest>(text, input);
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
