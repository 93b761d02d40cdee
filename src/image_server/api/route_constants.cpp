/*
 * Defines the shared request rules with fixed lists and regular expressions. The size and
 * file-name patterns are boost::regex objects compiled once inside function-local statics and
 * returned by reference. Media types and job failure statuses are hard-coded mappings, with 500
 * for anything not listed.
 */
#include "image_server/api/route_constants.hpp"

#include "image_server/shipped.hpp"
#include "image_server/util/text.hpp"

namespace image_server::api {

bool is_model_alias(std::string_view model) {
    // The whole model string is trimmed and lower-cased before the alias comparison, however long
    // it is.
    std::string m = util::to_lower(util::trim(model));
    return m.empty() || m == "default" || m == "auto";
}

const boost::regex& size_pattern() {
    // Both numbers are captured as digit runs; the separator alternative "\xC3\x97" is the UTF-8
    // encoding of "×".
    static const boost::regex pattern(R"(^\s*(\d+)\s*(?:[xX]|\xC3\x97)\s*(\d+)\s*$)");
    return pattern;
}

const boost::regex& file_name_pattern() {
    // Only digits, a dot and one of three lower-case extensions match: "3.webp" does, "3.WEBP" and
    // "a.png" do not.
    static const boost::regex pattern(R"(^\d+\.(png|jpg|webp)$)");
    return pattern;
}

std::optional<std::string> media_type_for(std::string_view extension) {
    if (extension == "png") return "image/png";
    if (extension == "jpg") return "image/jpeg";
    if (extension == "webp") return "image/webp";
    return std::nullopt;
}

// For example "timeout" gives 504, and an empty or unlisted code gives 500.
int failure_status(std::string_view error_code) {
    if (error_code == "cancelled") return 499;
    if (error_code == "timeout") return 504;
    if (error_code == "out_of_memory" || error_code == "server_shutdown") return 503;
    if (error_code == "invalid_request" || error_code == "model_not_installed") return 400;
    return 500;
}

std::filesystem::path ui_page() {
    static const std::filesystem::path page = shipped_dir() / "web" / "index.html";
    return page;
}

}  // namespace image_server::api
