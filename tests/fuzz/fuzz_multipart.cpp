// The form reader: the first line of the input is the Content-Type header, the rest the body.
// Any body is a form or a 400 refusal within the limits; file values are bytes of the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image_server/http/errors.hpp"
#include "image_server/http/multipart.hpp"

using namespace image_server::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    std::string_view type = newline == std::string_view::npos ? input : input.substr(0, newline);
    const std::string body(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
    const FormLimits limits{.max_parts = 8, .max_field_bytes = 256, .max_file_bytes = 4096, .max_part_head_bytes = 512};
    try {
        Form form = read_form(type, body, limits);
        if (form.size() > limits.max_parts) std::abort();
        for (const auto& part : form) {
            if (part.is_file()) {
                if (part.value().size() > limits.max_file_bytes) std::abort();
                if (body.find(part.value()) == std::string::npos) std::abort();
            } else if (part.value().size() > 3 * limits.max_field_bytes) {  // U+FFFD may replace single bytes
                std::abort();
            }
        }
    } catch (const HttpException& e) {
        if (e.status() != 400) std::abort();
    }
    return 0;
}
