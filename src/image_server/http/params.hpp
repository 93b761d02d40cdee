// Reading the request target: path segments, path patterns with named segments, query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace image_server::http {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding. An escape that is not two hexadecimal digits stays as written; decoded bytes
// that are not UTF-8 become U+FFFD. With `plus_as_space` (query strings and URL-encoded forms),
// "+" is a space.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Percent-encoding of one path segment: every byte but the unreserved characters is escaped.
std::string percent_encode(std::string_view text);

// The request target split at its first "?": the raw path and the raw query string.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// A query string or URL-encoded form as (name, value) pairs in order, both decoded. Pieces
// without "=" have an empty value; empty pieces are skipped.
TextPairs parse_query(std::string_view query);

// A route's path: literal segments and "{name}" segments, each of which matches exactly one
// non-empty segment of a request path. The raw path is split into segments before each segment
// is percent-decoded, so an encoded "/" stays inside its segment.
class PathPattern {
public:
    // std::invalid_argument for a pattern that does not begin with "/" or repeats a name.
    explicit PathPattern(std::string pattern);

    const std::string& text() const { return text_; }
    const std::vector<std::string>& names() const { return names_; }

    // The decoded values of the named segments, in pattern order, when `raw_path` matches.
    std::optional<TextPairs> match(std::string_view raw_path) const;

    // The path with each named segment replaced by its value, percent-encoded.
    // std::invalid_argument when a name has no value.
    std::string format(const TextPairs& values) const;

private:
    struct Segment {
        std::string text;
        bool named = false;
    };
    std::string text_;
    std::vector<Segment> segments_;
    std::vector<std::string> names_;
};

}  // namespace image_server::http
