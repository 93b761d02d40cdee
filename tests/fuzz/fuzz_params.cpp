// Request targets: path matching against patterns like the route table's, query parsing and the
// typed reading of query values. A matched path formats back to a path that matches the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image_server/http/params.hpp"
#include "image_server/http/validation.hpp"
#include "image_server/util/text.hpp"

using namespace image_server::http;
using image_server::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the patterns and schemas are built once per fuzzing process rather than once per
    // input.
    static const PathPattern patterns[] = {PathPattern("/v1/files/{job_id}/{name}"), PathPattern("/v1/jobs/{job_id}"),
                                           PathPattern("/v1/models/{model_id}/load"), PathPattern("/")};
    static const Schema kinds[] = {{.kind = Schema::Kind::boolean},
                                   {.kind = Schema::Kind::integer, .minimum = 1, .maximum = 100},
                                   {.kind = Schema::Kind::number, .minimum = 0, .maximum = 30},
                                   {.kind = Schema::Kind::text, .max_length = 64}};
    std::string_view target(reinterpret_cast<const char*>(data), size);
    // Each pattern is tried on the path on its own, so more than one may match.
    auto [path, query] = split_target(target);
    for (const auto& pattern : patterns) {
        auto values = pattern.match(path);
        if (!values) continue;
        for (const auto& [name, value] : *values)
            if (value.empty() || !image_server::util::is_valid_utf8(value)) std::abort();
        // Formatting the captured values back into a path and matching that path again must give
        // the same values.
        if (pattern.match(pattern.format(*values)) != values) std::abort();
    }
    for (const auto& [name, value] : parse_query(query)) {
        if (!image_server::util::is_valid_utf8(name) || !image_server::util::is_valid_utf8(value)) std::abort();
        for (const auto& schema : kinds) {
            // Each query value goes through all four schemas under the location query, name.
            std::vector<std::string> location{"query", name};
            std::vector<ValidationIssue> issues;
            Json checked = schema.validate(Json(value), location, issues);
            // A schema must report issues and give null, or report none and give a non-null value;
            // any other pairing aborts.
            if (issues.empty() == checked.is_null()) std::abort();
        }
    }
    return 0;
}
