/*
 * Reads form bodies into parts. read_form chooses by media type: multipart bodies go to
 * parse_multipart, which scans for delimiters with one precomputed Boyer–Moore–Horspool searcher,
 * parses each part's headers with part_head and keeps its value as a view into the body, while
 * URL-encoded bodies become text fields. check_count and check_size apply FormLimits before each
 * part is added, and every failure becomes an HttpException 400 through refuse. header_parameter
 * serves both the boundary of Content-Type and the name and filename of Content-Disposition.
 */
#include "image_server/http/multipart.hpp"

#include <algorithm>
#include <functional>

#include "image_server/http/errors.hpp"
#include "image_server/http/params.hpp"
#include "image_server/util/text.hpp"

namespace image_server::http {

namespace {

// RFC 2046 allows 70 characters; some clients use a few more.
constexpr std::size_t MAX_BOUNDARY = 200;

// Marked noreturn so a caller can end a branch with it and go on as if the check had passed.
[[noreturn]] void refuse(const std::string& why) { throw HttpException(400, why); }

// Valid UTF-8 is copied unchanged; otherwise the bad bytes become U+FFFD.
std::string as_text(std::string_view bytes) {
    return util::is_valid_utf8(bytes) ? std::string(bytes) : util::decode_utf8_replace(bytes);
}

// A field's value: as the body spells it when that is UTF-8, else its text with U+FFFD for the
// bytes that are not.
void set_text(FormPart& part, std::string_view bytes) {
    // Valid UTF-8 stays a view into the body, with no copy; only a field with bad bytes gets its
    // own text.
    if (util::is_valid_utf8(bytes))
        part.bytes = bytes;
    else
        part.text = util::decode_utf8_replace(bytes);
}

// The part's header lines, separated by CRLF, with case-insensitive names; a line without a colon
// refuses the whole form.
FormPart part_head(std::string_view head) {
    FormPart part;
    bool disposition = false;
    while (!head.empty()) {
        auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) refuse("Malformed header in a multipart part");
        std::string name = util::to_lower(util::trim(line.substr(0, colon)));
        std::string_view value = util::trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            std::string type = util::to_lower(util::trim(value.substr(0, value.find(';'))));
            if (type != "form-data") refuse("A multipart part is not form-data");
            auto field = header_parameter(value, "name");
            if (!field) refuse("A multipart part has no name");
            part.name = as_text(*field);
            // A plain filename is preferred; filename* is read only when it is absent.
            if (auto file = header_parameter(value, "filename"))
                part.filename = as_text(*file);
            else if (auto encoded = header_parameter(value, "filename*")) {
                // charset''percent-encoded-name
                auto quotes = encoded->find("''");
                // Only the text after the two quotes is percent-decoded, the charset before them
                // is dropped; without the quotes the whole value is decoded.
                part.filename = percent_decode(quotes == std::string::npos ? *encoded : encoded->substr(quotes + 2));
            }
            disposition = true;
        } else if (name == "content-type") {
            part.content_type = std::string(value);
        }
    }
    if (!disposition) refuse("A multipart part has no Content-Disposition");
    // Defaults by kind: a file without Content-Type is application/octet-stream, a field
    // text/plain.
    if (part.content_type.empty()) part.content_type = part.is_file() ? "application/octet-stream" : "text/plain";
    return part;
}

// The limit depends on the kind: with the defaults a 2 MiB field is refused while a 2 MiB file is
// taken.
void check_size(const FormPart& part, std::size_t size, const FormLimits& limits) {
    std::size_t limit = part.is_file() ? limits.max_file_bytes : limits.max_field_bytes;
    if (size > limit)
        refuse("Form " + std::string(part.is_file() ? "file" : "field") + " '" + util::echoed(part.name) +
               "' is larger than " + std::to_string(limit) + " bytes");
}

void check_count(const Form& form, const FormLimits& limits) {
    // Checked before a part is added: with max_parts 64, the 65th part finds 64 already in the
    // form and is refused.
    if (form.size() >= limits.max_parts)
        refuse("The form has more than " + std::to_string(limits.max_parts) + " parts");
}

}  // namespace

// Walks the parameters after each ';', lower-cases the key and compares it with `name`
// lower-cased, so "filename*" never matches "filename". Quoted values keep their ';' characters
// and lose each backslash before an escaped character; unquoted values are trimmed. In `form-data;
// name="image"; filename="a.png"`, asking for "filename" skips "name" and returns "a.png".
std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name) {
    std::size_t pos = header_value.find(';');
    while (pos != std::string_view::npos && pos < header_value.size()) {
        ++pos;  // past ';'
        std::size_t eq = header_value.find_first_of("=;", pos);
        if (eq == std::string_view::npos) return std::nullopt;
        // A bare parameter such as "; secure;" has no '=', so the scan moves on to the next ';'.
        if (header_value[eq] == ';') {  // a parameter without a value
            pos = eq;
            continue;
        }
        std::string key = util::to_lower(util::trim(header_value.substr(pos, eq - pos)));
        std::size_t v = eq + 1;
        while (v < header_value.size() && (header_value[v] == ' ' || header_value[v] == '\t')) ++v;
        std::string value;
        std::size_t next;
        if (v < header_value.size() && header_value[v] == '"') {
            std::size_t i = v + 1;
            for (; i < header_value.size() && header_value[i] != '"'; ++i) {
                if (header_value[i] == '\\' && i + 1 < header_value.size()) ++i;
                value.push_back(header_value[i]);
            }
            // Searching from the closing quote keeps a ';' inside the quotes from ending the value
            // early.
            next = header_value.find(';', i);
        } else {
            next = header_value.find(';', v);
            value = std::string(util::trim(header_value.substr(v, next == std::string_view::npos ? next : next - v)));
        }
        if (key == util::to_lower(name)) return value;
        pos = next;
    }
    return std::nullopt;
}

Form parse_multipart(const std::string& body_text, std::string_view boundary, const FormLimits& limits) {
    const std::string_view body = body_text;
    if (boundary.empty() || boundary.size() > MAX_BOUNDARY) refuse("Invalid multipart boundary");
    // The delimiter includes the CRLF before "--boundary", so the CRLF that ends a part's content
    // is not part of its value.
    const std::string delimiter = "\r\n--" + std::string(boundary);
    // Built once and reused for every part, so the delimiter's skip table is computed a single
    // time per body.
    const std::boyer_moore_horspool_searcher searcher(delimiter.begin(), delimiter.end());
    auto find_delimiter = [&](std::size_t from) -> std::size_t {
        auto it = std::search(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(), searcher);
        return it == body.end() ? std::string_view::npos : static_cast<std::size_t>(it - body.begin());
    };

    // The first delimiter may open the body without a line break before it.
    std::size_t pos;
    // A body that begins with "--boundary" has no CRLF before it; pos then stands just past the
    // delimiter without its two leading bytes.
    if (util::starts_with(body, std::string_view(delimiter).substr(2))) {
        pos = delimiter.size() - 2;
    } else {
        pos = find_delimiter(0);
        if (pos == std::string_view::npos) refuse("The multipart body has no boundary");
        pos += delimiter.size();
    }

    Form form;
    for (;;) {
        // "--" right after a delimiter closes the body; anything after it is ignored.
        if (body.substr(pos, 2) == "--") return form;
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") refuse("Malformed multipart boundary line");
        pos += 2;
        // Counted before the part's headers are read, so a form over the limit is refused without
        // parsing its extra part.
        check_count(form, limits);

        std::size_t content;
        std::string_view head;
        // An empty line straight away means a part with no headers; part_head then refuses it,
        // since it has no Content-Disposition.
        if (body.substr(pos, 2) == "\r\n") {
            content = pos + 2;
        } else {
            // The window is the head limit plus the four bytes of the blank line, so a head of
            // exactly max_part_head_bytes with its terminator still fits: with 8192 the window is
            // 8196 bytes.
            auto window = body.substr(pos, limits.max_part_head_bytes + 4);
            auto end = window.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                // No terminator in a full window means the head is too large; in a shorter window
                // the body simply ended.
                if (window.size() > limits.max_part_head_bytes)
                    refuse("The headers of a multipart part are larger than " +
                           std::to_string(limits.max_part_head_bytes) + " bytes");
                refuse("The multipart body is incomplete");
            }
            head = window.substr(0, end);
            content = pos + end + 4;
        }
        FormPart part = part_head(head);
        std::size_t next = find_delimiter(content);
        if (next == std::string_view::npos) refuse("The multipart body is incomplete");
        // The size is known before any copy, so a part over its limit is refused without decoding
        // its value.
        check_size(part, next - content, limits);
        auto value = body.substr(content, next - content);
        // File bytes are never decoded: they stay a view into the body, which is why the body must
        // outlive the form.
        if (part.is_file())
            part.bytes = value;
        else
            set_text(part, value);
        form.push_back(std::move(part));
        // Skips the delimiter, so the next round looks at "--" or the boundary line's end.
        pos = next + delimiter.size();
    }
}

Form read_form(std::string_view content_type, const std::string& body, const FormLimits& limits) {
    // Only the media type before ';' decides, compared in lower case, so "Multipart/Form-Data;
    // boundary=x" is multipart.
    std::string media = util::to_lower(util::trim(content_type.substr(0, content_type.find(';'))));
    if (media == "multipart/form-data") {
        auto boundary = header_parameter(content_type, "boundary");
        if (!boundary) refuse("The multipart form has no boundary");
        return parse_multipart(body, *boundary, limits);
    }
    Form form;
    // Any other media type, an empty one included, yields an empty form.
    if (media != "application/x-www-form-urlencoded") return form;
    for (auto& [name, value] : parse_query(body)) {
        check_count(form, limits);
        // Each URL-encoded field keeps its value in `text`, not as a view into the body, and is
        // checked like a multipart field.
        FormPart part{std::move(name), std::nullopt, "text/plain", {}, std::move(value)};
        check_size(part, part.value().size(), limits);
        form.push_back(std::move(part));
    }
    return form;
}

}  // namespace image_server::http
