// Form bodies: multipart/form-data (text fields and uploaded files) and URL-encoded forms (text
// fields only), read whole from the body with named limits.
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
    // The text of a field (not UTF-8 bytes replaced by U+FFFD), or the bytes of a file.
    std::string value;

    bool is_file() const { return filename.has_value(); }
};

// The parts in the order they stand in the body; repeated names ("image", "image[]", "image")
// each keep their own part.
using Form = std::vector<FormPart>;

// Reads a multipart or URL-encoded body by its Content-Type header value; a body of any other
// type is an empty form. A form that cannot be read, or breaks a limit, is HttpException 400.
Form read_form(std::string_view content_type, std::string_view body, const FormLimits& limits = {});

// The multipart body with the boundary given (without its leading "--").
Form parse_multipart(std::string_view body, std::string_view boundary, const FormLimits& limits = {});

// The value of the parameter `name` of a header value such as `multipart/form-data;
// boundary="x"` or `form-data; name="image"` (quoted values unquoted), or nothing.
std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name);

}  // namespace image_server::http
