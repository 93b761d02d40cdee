// The image and job routes of the real binary as their tests drive them: a server that has
// warmed up the test engine with an editing model, multipart forms, and readers of what the
// engine program received.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_server/util/json.hpp"
#include "server_process.hpp"

namespace test_support {

// A multipart/form-data body built part by part, in order.
class MultipartForm {
public:
    MultipartForm& file(const std::string& name, const std::string& bytes,
                        const std::string& filename = "upload.bin",
                        const std::string& content_type = "application/octet-stream");
    MultipartForm& field(const std::string& name, const std::string& value);
    const std::string& body() const;
    std::string content_type() const;

private:
    std::string parts_;
    mutable std::string body_;
};

// The header fields of a PNG: size, bit depth and colour type (0 grey, 2 RGB, 3 palette,
// 4 grey and alpha, 6 RGBA); none when `bytes` is not a PNG.
struct PngHeader {
    int width = 0;
    int height = 0;
    int bit_depth = 0;
    int colour_type = 0;
};
std::optional<PngHeader> png_header_of(const std::string& bytes);

// The real server on a data folder with the test engine (`scenario`) as the "cpu" build,
// FLUX.2 [klein] 4B Q4 installed (edits, up to 4 references, default size 1024x1024) and
// `settings` over the defaults, with `env` added to its environment; started and waited for
// until the engine is ready.
class ImageApiServer {
public:
    static constexpr const char* MODEL = "flux2-klein-4b-q4";

    explicit ImageApiServer(const image_server::Json& scenario = image_server::Json::object(),
                            const image_server::Json& settings = image_server::Json::object(),
                            std::vector<std::string> serve_args = {}, std::vector<std::string> env = {});

    DataFolder folder;
    ServerProcess& server() { return *server_; }
    int port() const { return server_->port(); }

    // One request on a connection of its own, with the key unless `key` says otherwise ("" for
    // none), read with a deadline long enough for a job to run.
    RawAnswer send(const std::string& method, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::optional<std::string> key = std::string(DataFolder::KEY));
    RawAnswer post_json(const std::string& target, const image_server::Json& body);
    RawAnswer post_form(const std::string& target, const MultipartForm& form);
    // The request head and body as bytes, for clients that hold their connection themselves.
    static std::string form_request(const std::string& target, const MultipartForm& form);
    static std::string json_request(const std::string& target, const image_server::Json& body);

    image_server::Json health();
    // The job record of `id` once `done(record)` holds (false after `limit`: the last record).
    image_server::Json wait_job(const std::string& id,
                                const std::function<bool(const image_server::Json&)>& done,
                                std::chrono::seconds limit = std::chrono::seconds(60));
    // The job record of `id` once it has a final status.
    image_server::Json wait_finished(const std::string& id);

    // The bodies of the engine's img_gen requests after its warm-up, in order.
    std::vector<image_server::Json> generations() const;
    // The engine's record of each job's end after the warm-up ("event" "job").
    std::vector<image_server::Json> engine_job_ends() const;
    // The reference images of an img_gen body, decoded.
    static std::vector<std::string> reference_images(const image_server::Json& generation);

    std::filesystem::path outputs() const { return folder.root() / "outputs"; }
    // The bytes of a stored image of a job.
    std::string stored_image(const std::string& job_id, const std::string& name) const;

    static constexpr std::chrono::seconds ANSWER_LIMIT{90};

private:
    std::unique_ptr<ServerProcess> server_;
};

// The job id and file name of an image URL ".../v1/files/{job_id}/{name}"; empty when the URL
// is not one.
std::pair<std::string, std::string> file_of_url(const std::string& url);

}  // namespace test_support
