// What the API's handlers share: upload and body limits, the model aliases, the size and file
// name patterns, the media types of served images, the status of a failed job and the place of
// the studio page.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace image_server::api {

// The largest reference image, in bytes of its encoded file (25 MiB).
inline constexpr std::size_t MAX_UPLOAD_BYTES = 26214400;

// The body limit of the two routes that carry reference images (POST /v1/jobs in base64,
// POST /v1/images/edits as a form): four images of MAX_UPLOAD_BYTES in base64 with a data-URL
// prefix each, and 1 MiB for the other fields.
inline constexpr std::size_t IMAGE_BODY_LIMIT = 4 * (4 * ((MAX_UPLOAD_BYTES + 2) / 3) + 256) + 1024 * 1024;

// "", "default" and "auto", after trimming white space and lower-casing: the server's default
// model.
bool is_model_alias(std::string_view model);

// An explicit image size: white space, digits, "x", "X" or "×" (U+00D7), digits, white space
// (ASCII white space and digits only). Gives the two runs of digits as written (parts of
// `text`); none when the text has another form.
std::optional<std::pair<std::string_view, std::string_view>> match_size(std::string_view text);

// The name of a servable image file: decimal digits, a dot and the extension of an output format
// ("png", "jpg" or "webp").
bool is_output_file_name(std::string_view name);

// The media type of an output format by its file extension ("image/jpeg" for "jpg"); none for
// any other extension.
std::optional<std::string> media_type_for(std::string_view extension);

// The status of a synchronous image answer whose job failed, by the job's error code (the job
// error table, core/errors.hpp); any other code (or none) gives 500.
int failure_status(std::string_view error_code);

// The studio page: "index.html" in the "web" folder of the shipped files.
std::filesystem::path ui_page();

}  // namespace image_server::api
