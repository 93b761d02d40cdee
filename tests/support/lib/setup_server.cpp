/*
 * Serves fake engine releases and model files over local HTTP for the set-up tests. The setters
 * and counters share one mutex with the request handler. The handler answers the release API with
 * a digest for each archive, serves archive and model file bytes by path, and records each
 * download's Range header. Failure status, silence and pacing are read under the lock, but bytes
 * are sent after it is released, so a slow or stalled download does not block the setters. builds
 * and hub point the code under test at this server.
 */
#include "setup_server.hpp"

#include <thread>

#include "image_server/util/codec.hpp"
#include "test_helpers.hpp"
#include "test_zip.hpp"

namespace test_support {

using image_server::Json;

// The handler reaches the members through this. server_ is declared last, so every member it reads
// exists before it starts and outlives it.
SetupServer::SetupServer()
    : server_([this](const HttpRequest& request, HttpConnection& connection) {
          handle(request, connection);
      }) {}

void SetupServer::add_archive(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    archives_[name] = std::move(bytes);
}

void SetupServer::add_model_file(const image_server::ModelFile& file, std::string bytes) {
    std::lock_guard lock(mutex_);
    // The key is the file's URL on a base of "/", which is the request target the handler looks
    // up.
    std::string url = file.url_with_base("/");
    files_[url] = std::move(bytes);
}

void SetupServer::set_pace(std::size_t piece, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    piece_ = piece;
    pause_ = pause;
}

void SetupServer::set_failure_status(int status) {
    std::lock_guard lock(mutex_);
    failure_status_ = status;
}

void SetupServer::set_silent() {
    std::lock_guard lock(mutex_);
    silent_ = true;
}

int SetupServer::download_count() const {
    std::lock_guard lock(mutex_);
    return downloads_;
}

std::vector<std::string> SetupServer::ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
}

image_server::engine::EngineBuilds SetupServer::builds() const {
    image_server::engine::EngineBuilds builds;
    builds.platform = "linux";
    builds.download_base = server_.base_url() + "/download/";
    builds.release_api_base = server_.base_url() + "/api/";
    builds.client.allowed_schemes = {"http"};
    return builds;
}

image_server::DownloadSource SetupServer::hub() const {
    image_server::DownloadSource source;
    source.hub_base = server_.base_url() + "/";
    source.allowed_schemes = {"http"};
    source.timings.download_retry_pause_base = image_server::Seconds(0.01);
    return source;
}

void SetupServer::handle(const HttpRequest& request, HttpConnection& connection) {
    std::string body;
    std::size_t piece;
    std::chrono::milliseconds pause;
    bool silent = false;
    {
        std::lock_guard lock(mutex_);
        // Every added archive is listed with "sha256:" followed by the hex digest of its bytes, so
        // a downloader can check what it fetches.
        if (request.target == std::string("/api/") + image_server::engine::ENGINE_RELEASE) {
            Json assets = Json::array();
            for (const auto& [name, bytes] : archives_)
                assets.push_back(Json{{"name", name},
                                      {"digest", "sha256:" + image_server::util::sha256_hex(bytes)}});
            return connection.respond_json(
                200, Json{{"tag_name", image_server::engine::ENGINE_RELEASE}, {"assets", assets}}.dump());
        }
        const std::string prefix =
            std::string("/download/") + image_server::engine::ENGINE_RELEASE + "/";
        const std::string* found = nullptr;
        // Targets under /download/<release>/ name an archive; any other target is looked up as a
        // model file path.
        if (request.target.rfind(prefix, 0) == 0) {
            auto it = archives_.find(request.target.substr(prefix.size()));
            if (it != archives_.end()) found = &it->second;
        } else {
            auto it = files_.find(request.target);
            if (it != files_.end()) found = &it->second;
        }
        if (!found) return connection.respond(404, "missing");
        // The count and the Range header are recorded before the failure status is checked, so
        // refused downloads still appear in download_count and ranges.
        ++downloads_;
        ranges_.push_back(request.header("range"));
        if (failure_status_) return connection.respond(failure_status_, "refused");
        silent = silent_;
        // The body and pacing are copied under the lock, so the sending below runs without holding
        // it.
        body = *found;
        piece = piece_;
        pause = pause_;
    }
    if (silent) return connection.stall(std::chrono::minutes(10));
    // Byte ranges, so an interrupted model download resumes.
    std::size_t from = 0;
    std::string range = request.header("range");
    int status = 200;
    HeaderList headers{{"Content-Type", "application/octet-stream"}};
    // Only the start of the range is read and any end is ignored. With a 10-byte body, "bytes=4-"
    // gets 206 with "bytes 4-9/10" and 6 bytes, while "bytes=10-" gets 416.
    if (range.rfind("bytes=", 0) == 0) {
        from = std::stoull(range.substr(6));
        if (from >= body.size()) return connection.respond(416, "");
        status = 206;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(body.size() - 1) + "/" +
                                                  std::to_string(body.size()));
    }
    headers.emplace_back("Content-Length", std::to_string(body.size() - from));
    connection.send_head(status, headers);
    // Bytes go out in pieces of piece bytes (1 MiB by default), with the pause after every piece,
    // including the last.
    for (std::size_t at = from; at < body.size(); at += piece) {
        connection.send(std::string_view(body).substr(at, piece));
        if (pause.count() > 0) connection.stall(pause);
    }
}

std::string test_engine_archive(const Json& scenario) {
    // A launcher of the built test engine rather than a copy of it: the archive stays small. The
    // program runs in the build's folder, where it finds its scenario.
    std::string launcher =
        "#!/bin/sh\nexec '" + test_program("test-sd-server").string() + "' \"$@\"\n";
    // sd-server is stored with mode 0755 so it can run once unpacked. The launcher execs the built
    // test program with the same arguments, its path in single quotes.
    return make_zip({ZipEntry::file("sd-server", launcher, 0755),
                     ZipEntry::file("test-engine.json", scenario.dump())});
}

std::string linux_archive(const std::string& backend) {
    for (const auto& row : image_server::engine::engine_assets())
        if (row.platform == "linux" && row.backend == backend) return row.archives.front();
    throw std::runtime_error("no Linux archive for " + backend);
}

}  // namespace test_support
