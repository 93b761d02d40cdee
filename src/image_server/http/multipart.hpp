// Form bodies: multipart/form-data (text fields and uploaded files) and URL-encoded forms (text
// fields only), read whole from the body with named limits. A form refers to the body it was read
// from (an upload of tens of MiB is not copied): the body must outlive it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace image_server::http {

struct FormLimits {
    // Parts (text fields and files together).
    std::size_t max_parts = 64;
    // Bytes of one text field.
    std::size_t max_field_bytes = 1024 * 1024;
    // Bytes of one uploaded file.
    std::size_t max_file_bytes = 128 * 1024 * 1024;
    // Bytes of the headers of one part.
    std::size_t max_part_head_bytes = 8 * 1024;
};

struct FormPart {
    std::string name;
    // Present for an uploaded file (even an empty file name).
    std::optional<std::string> filename;
    std::string content_type;
    // Where the value is: the bytes as the body spells them, in the body the form was read from;
    // or, for a field that the body spells otherwise (percent-encoded, or not UTF-8), its text.
    std::string_view bytes;
    std::optional<std::string> text;

    bool is_file() const { return filename.has_value(); }
    // The text of a field (not UTF-8 bytes replaced by U+FFFD), or the bytes of a file.
    std::string_view value() const { return text ? std::string_view(*text) : bytes; }
};

// The parts in the order they stand in the body; repeated names ("image", "image[]", "image")
// each keep their own part.
using Form = std::vector<FormPart>;

// Reads a multipart or URL-encoded body by its Content-Type header value; a body of any other
// type is an empty form. A form that cannot be read, or breaks a limit, is HttpException 400.
// The form refers to `body`: a temporary body, gone before the form, does not compile.
Form read_form(std::string_view content_type, const std::string& body, const FormLimits& limits = {});
Form read_form(std::string_view content_type, std::string&& body, const FormLimits& limits = {}) = delete;

// The multipart body with the boundary given (without its leading "--").
Form parse_multipart(const std::string& body, std::string_view boundary, const FormLimits& limits = {});
Form parse_multipart(std::string&& body, std::string_view boundary, const FormLimits& limits = {}) = delete;

// The value of the parameter `name` of a header value such as `multipart/form-data;
// boundary="x"` or `form-data; name="image"` (quoted values unquoted), or nothing.
std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name);

}  // namespace image_server::http
