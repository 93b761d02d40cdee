// A stand-in for the engine project's release endpoint and the model hub on 127.0.0.1, for the
// set-up tests: engine archives with their published digests, model files by hub path, and
// downloads that can be slowed down or refused.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "image_server/engine/binaries.hpp"
#include "image_server/store/models.hpp"
#include "image_server/util/json.hpp"
#include "test_http_server.hpp"

namespace test_support {

class SetupServer {
public:
    SetupServer();
    SetupServer(const SetupServer&) = delete;
    SetupServer& operator=(const SetupServer&) = delete;

    // Serves `bytes` as the engine archive `name` and publishes its SHA-256 digest.
    void add_archive(const std::string& name, std::string bytes);
    // Serves `bytes` at the hub path of `file`.
    void add_model_file(const image_server::ModelFile& file, std::string bytes);
    // Downloads are sent in pieces of `piece` bytes with `pause` after each (for cancels).
    void set_pace(std::size_t piece, std::chrono::milliseconds pause);
    // Every download answers this status (0: normal).
    void set_failure_status(int status);
    // Every download is accepted and never answered: the request is read, then nothing is sent
    // until the server stops.
    void set_silent();

    // Where engine builds come from: this server, over plain http, for the Linux rows.
    image_server::engine::EngineBuilds builds() const;
    // Where model files come from: this server as the hub, over plain http.
    image_server::DownloadSource hub() const;
    int download_count() const;
    // The Range header of every download request so far, in order ("" for a whole file).
    std::vector<std::string> ranges() const;
    std::string base_url() const { return server_.base_url(); }

private:
    void handle(const HttpRequest& request, HttpConnection& connection);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> archives_;
    std::map<std::string, std::string> files_;  // by target path
    std::size_t piece_ = 1 << 20;
    std::chrono::milliseconds pause_{0};
    int failure_status_ = 0;
    bool silent_ = false;
    int downloads_ = 0;
    std::vector<std::string> ranges_;
    TestHttpServer server_;  // last: it stops before the state above goes
};

// The bytes of a Linux engine archive holding the test engine program as "sd-server" and
// `scenario` as its "test-engine.json".
std::string test_engine_archive(const image_server::Json& scenario = image_server::Json::object());

// The archive name of the Linux "cpu" build.
std::string linux_archive(const std::string& backend);

}  // namespace test_support
