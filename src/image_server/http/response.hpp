// An answer, as a handler builds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "image_server/http/params.hpp"
#include "image_server/util/json.hpp"

namespace image_server::platform {
class UniqueFd;
}

namespace image_server::http {

class Response {
public:
    // 0 means the route's success status.
    int status = 0;
    std::string content_type;
    // Headers other than Content-Type, Content-Length and Connection.
    TextPairs headers;
    std::string body;
    // A JSON answer, written compactly once the route has had its say (nulls left out where it
    // says so).
    std::optional<Json> json_body;
    // A file answer, streamed from disk.
    std::optional<std::filesystem::path> file_path;
    // Ends the connection after this answer.
    bool close = false;

    static Response json(Json value, int status = 0);
    static Response text(int status, std::string content_type, std::string body);
    static Response html(std::string body, const std::string& cache_control);
    static Response file(std::filesystem::path path, std::string content_type,
                                TextPairs extra_headers = {});
    static Response redirect(const std::string& location, int status = 307);

    // Replaces every header of that name (compared without regard to case).
    void set_header(const std::string& name, std::string value);
    std::optional<std::string> header(std::string_view name) const;

    // Set by the application before the answer is written: the opened file and its size.
    std::shared_ptr<platform::UniqueFd> opened_file;
    std::uint64_t file_size = 0;
};

}  // namespace image_server::http
