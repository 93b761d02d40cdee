/*
 * Drives the real server's image and job routes for tests. The ImageApiServer constructor fills a
 * data folder with the test engine, the model and the settings, starts the server process and
 * polls health until the engine reports ready; after that, send and its wrappers each open one raw
 * connection, add the bearer key and read a single answer. MultipartForm gathers parts in order
 * and adds the closing delimiter only when body() is asked for. generations, engine_job_ends and
 * reference_images read the records the data folder keeps of what the engine received, leaving out
 * its warm-up.
 */
#include "image_api.hpp"

#include <stdexcept>

#include "image_server/util/codec.hpp"
#include "served_app.hpp"
#include "test_helpers.hpp"

namespace test_support {

namespace fs = std::filesystem;
using image_server::Json;

namespace {

// One fixed boundary for every form, so no part's content may contain it.
constexpr const char* BOUNDARY = "tis-form-boundary-7d93a1c4e5f60b28";

// Builds a part's delimiter line and headers, ending with the blank line before its content;
// filename and Content-Type appear only when non-null, which is what tells file parts from plain
// fields.
std::string part_head(const std::string& name, const std::string* filename,
                      const std::string* content_type) {
    std::string head = std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) head += "; filename=\"" + *filename + "\"";
    head += "\r\n";
    if (content_type) head += "Content-Type: " + *content_type + "\r\n";
    return head + "\r\n";
}

bool is_final(const Json& job) {
    const std::string status = job.value("status", "");
    return status == "succeeded" || status == "failed" || status == "cancelled";
}

}  // namespace

MultipartForm& MultipartForm::file(const std::string& name, const std::string& bytes,
                                   const std::string& filename, const std::string& content_type) {
    // Each part ends with CRLF so the next delimiter, or the closing one, starts on its own line.
    parts_ += part_head(name, &filename, &content_type) + bytes + "\r\n";
    return *this;
}

MultipartForm& MultipartForm::field(const std::string& name, const std::string& value) {
    parts_ += part_head(name, nullptr, nullptr) + value + "\r\n";
    return *this;
}

const std::string& MultipartForm::body() const {
    // Rebuilt on each call into the mutable cache, so parts added since the last call are
    // included; the final delimiter carries the trailing "--".
    body_ = parts_ + "--" + BOUNDARY + "--\r\n";
    return body_;
}

std::string MultipartForm::content_type() const {
    return std::string("multipart/form-data; boundary=") + BOUNDARY;
}

std::optional<PngHeader> png_header_of(const std::string& bytes) {
    // A PNG begins with its 8-byte signature, then the IHDR chunk's 4-byte length and its type at
    // offset 12; width sits at 16, height at 20, bit depth at 24 and colour type at 25, so fewer
    // than 26 bytes cannot hold them.
    if (bytes.size() < 26 || bytes.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    // Reads a big-endian 32-bit value: bytes 00 00 04 00 give 1024.
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return static_cast<int>(v);
    };
    return PngHeader{be32(16), be32(20), static_cast<unsigned char>(bytes[24]),
                     static_cast<unsigned char>(bytes[25])};
}

ImageApiServer::ImageApiServer(const Json& scenario, const Json& settings,
                               std::vector<std::string> serve_args, std::vector<std::string> env) {
    // The whole folder is written before the process is started.
    folder.install_engine("cpu", scenario);
    folder.install_model(MODEL);
    folder.write_settings(settings);
    server_ = std::make_unique<ServerProcess>(folder, ServerStart{std::move(serve_args), std::move(env)});
    // Polls health every 10 ms for up to 90 seconds; on failure health is asked once more so the
    // message shows its latest answer.
    bool ready = eventually(
        [&] { return health().value("status", "") == "ready"; }, std::chrono::seconds(90));
    if (!ready) throw std::runtime_error("the engine did not become ready: " + health().dump());
}

RawAnswer ImageApiServer::send(const std::string& method, const std::string& target,
                               const std::string& body,
                               std::vector<std::pair<std::string, std::string>> headers,
                               std::optional<std::string> key) {
    // Both nullopt and an empty key send no Authorization header.
    if (key && !key->empty()) headers.emplace_back("Authorization", "Bearer " + *key);
    // A fresh connection for each call, read with ANSWER_LIMIT (90 seconds).
    RawClient client(port());
    client.send(request_text(method, target, headers, body));
    return client.read_answer(ANSWER_LIMIT);
}

RawAnswer ImageApiServer::post_json(const std::string& target, const Json& body) {
    return send("POST", target, body.dump(), {{"Content-Type", "application/json"}});
}

RawAnswer ImageApiServer::post_form(const std::string& target, const MultipartForm& form) {
    return send("POST", target, form.body(), {{"Content-Type", form.content_type()}});
}

std::string ImageApiServer::form_request(const std::string& target, const MultipartForm& form) {
    // Unlike send, these bytes always carry the data folder's key, and the caller writes them on a
    // connection it holds.
    return request_text("POST", target,
                        {{"Authorization", std::string("Bearer ") + DataFolder::KEY},
                         {"Content-Type", form.content_type()}},
                        form.body());
}

std::string ImageApiServer::json_request(const std::string& target, const Json& body) {
    return request_text("POST", target,
                        {{"Authorization", std::string("Bearer ") + DataFolder::KEY},
                         {"Content-Type", "application/json"}},
                        body.dump());
}

Json ImageApiServer::health() { return send("GET", "/v1/health").json(); }

Json ImageApiServer::wait_job(const std::string& id, const std::function<bool(const Json&)>& done,
                              std::chrono::seconds limit) {
    Json job;
    // The result of eventually is ignored: after the limit the last record fetched is returned, so
    // callers must check its status themselves.
    eventually(
        [&] {
            // Each poll is a new GET; job lives outside the lambda so the last record survives a
            // time-out.
            job = send("GET", "/v1/jobs/" + id).json();
            return done(job);
        },
        limit);
    return job;
}

// Final means succeeded, failed or cancelled; a job still running after the 60-second default
// comes back in its last state.
Json ImageApiServer::wait_finished(const std::string& id) { return wait_job(id, is_final); }

std::vector<Json> ImageApiServer::generations() const {
    std::vector<Json> out;
    for (const Json& r : folder.records()) {
        // Only the engine's img_gen requests count; their bodies are stored as JSON text and
        // parsed here.
        if (r["event"] != "request" || r["path"] != "/sdcpp/v1/img_gen") continue;
        Json body = Json::parse(r["body"].get<std::string>());
        // The warm-up is recognised by its prompt and left out, so index 0 is the test's first
        // generation.
        if (body.value("prompt", "") != "warm-up") out.push_back(std::move(body));
    }
    return out;
}

std::vector<Json> ImageApiServer::engine_job_ends() const {
    std::vector<Json> out;
    for (const Json& r : folder.records())
        if (r["event"] == "job" && r["prompt"] != "warm-up") out.push_back(r);
    return out;
}

std::vector<std::string> ImageApiServer::reference_images(const Json& generation) {
    std::vector<std::string> out;
    // A body without ref_images gives an empty list; each entry is base64 text decoded back to raw
    // bytes.
    if (generation.contains("ref_images"))
        for (const Json& image : generation["ref_images"])
            out.push_back(image_server::util::base64_decode(image.get<std::string>()));
    return out;
}

std::string ImageApiServer::stored_image(const std::string& job_id, const std::string& name) const {
    // Images are kept under outputs/<job id>/<name> in the data folder.
    return read_file(outputs() / job_id / name);
}

std::pair<std::string, std::string> file_of_url(const std::string& url) {
    const std::string route = "/v1/files/";
    auto at = url.find(route);
    // Both parts are empty when the route is missing or no slash follows the job id;
    // ".../v1/files/j1/out.png" gives {"j1", "out.png"}, and everything after the first slash,
    // slashes included, is the name.
    if (at == std::string::npos) return {};
    std::string rest = url.substr(at + route.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) return {};
    return {rest.substr(0, slash), rest.substr(slash + 1)};
}

}  // namespace test_support
