/*
 * Implements the request rules that the API handlers share. Sizes and file names are checked by
 * scanning a string_view by hand: take_digits and skip_space consume from the front of the view
 * they are given, so match_size returns views into the caller's text, and that text must outlive
 * them. Media types and failure statuses are looked up in engine::OUTPUT_FORMATS and JOB_ERRORS,
 * so adding a row there changes both answers with no edit here.
 */
#include "image_server/api/request_rules.hpp"

#include "image_server/core/errors.hpp"
#include "image_server/engine/base.hpp"
#include "image_server/store/shipped.hpp"
#include "image_server/util/text.hpp"

namespace image_server::api {

bool is_model_alias(std::string_view model) {
    const std::string_view trimmed = util::trim(model);
    // Longer than the longest alias: no alias, and not copied to find out.
    if (trimmed.size() > std::string_view("default").size()) return false;
    const std::string m = util::to_lower(trimmed);
    // Empty after trimming also counts, so a model of only blanks selects the default.
    return m.empty() || m == "default" || m == "auto";
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Tab, line feed, vertical tab, form feed and carriage return lie in '\t'..'\r'; together with ' '
// these are the six ASCII white space characters.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The run of digits at the front of `text` (taken off it).
std::string_view take_digits(std::string_view& text) {
    // Only ASCII '0'..'9' count: "12a" gives "12" and leaves "a"; text starting with a non-digit
    // gives an empty view and is left as it was.
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    std::string_view digits = text.substr(0, n);
    text.remove_prefix(n);
    return digits;
}

void skip_space(std::string_view& text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
}
}  // namespace

// Trace of " 1024 × 768 ": width "1024"; blank skipped; the two UTF-8 bytes of "×" removed; height
// "768"; trailing blank skipped; nothing left, so it matches. "1024x768px" fails because "px"
// remains. Digit runs are not converted, so leading zeros and runs of any length pass on to the
// caller's range check.
std::optional<std::pair<std::string_view, std::string_view>> match_size(std::string_view text) {
    skip_space(text);
    std::string_view width = take_digits(text);
    if (width.empty()) return std::nullopt;
    skip_space(text);
    // "×" is two bytes in UTF-8 (C3 97), so it is removed two bytes at a time, unlike the one-byte
    // "x" and "X".
    if (!text.empty() && (text.front() == 'x' || text.front() == 'X'))
        text.remove_prefix(1);
    else if (text.starts_with("\xC3\x97"))
        text.remove_prefix(2);
    else
        return std::nullopt;
    skip_space(text);
    std::string_view height = take_digits(text);
    if (height.empty()) return std::nullopt;
    skip_space(text);
    if (!text.empty()) return std::nullopt;
    return std::make_pair(width, height);
}

// "12.png" passes; ".png" fails for lack of digits; "12.png.bak" fails because "png.bak" is not an
// extension in the table. The comparison is case-sensitive, so "12.PNG" fails too.
bool is_output_file_name(std::string_view name) {
    std::string_view digits = take_digits(name);
    if (digits.empty() || !name.starts_with('.')) return false;
    return media_type_for(name.substr(1)).has_value();
}

// A linear scan where the first row with an exactly equal extension wins.
std::optional<std::string> media_type_for(std::string_view extension) {
    for (const engine::OutputFormatInfo& row : engine::OUTPUT_FORMATS)
        if (extension == row.extension) return row.media_type;
    return std::nullopt;
}

// An empty or unknown code finds no row and falls through to 500.
int failure_status(std::string_view error_code) {
    for (const JobErrorInfo& row : JOB_ERRORS)
        if (error_code == row.code) return row.status;
    return 500;
}

std::filesystem::path ui_page() {
    // A function-local static is built once, thread-safely, on the first call, so shipped_dir() is
    // read only that once.
    static const std::filesystem::path page = shipped_dir() / "web" / "index.html";
    return page;
}

}  // namespace image_server::api
