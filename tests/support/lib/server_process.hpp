// The real `image-server` binary, started for an end-to-end test: a data folder of the test's
// making, a free port, the test engine program as an installed engine build, sparse model files,
// a small test catalog and the download stand-ins of the test build, and its output collected by
// reader threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image_server/platform/process.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/util/json.hpp"
#include "served_app.hpp"
#include "test_helpers.hpp"

namespace test_support {

// A data folder for a server: made empty; the test adds what it needs before the start.
class DataFolder {
public:
    DataFolder();
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path config_file() const { return root_ / "config.json"; }

    // Writes config.json with these settings over the defaults (the API key KEY unless given).
    void write_settings(const image_server::Json& settings = image_server::Json::object());
    // Installs the test engine program as the build `backend` (linux rows: "sd-server").
    void install_engine(const std::string& backend = "cpu",
                        const image_server::Json& scenario = image_server::Json::object());
    // Makes `profile`'s files present (sparse files of their exact sizes).
    void install_model(const image_server::ModelProfile& profile);
    void install_model(const std::string& profile_id);
    // A scenario file the test engine program reads (test-engine.json of the build).
    void set_scenario(const std::string& backend, const image_server::Json& scenario);
    // The test engine's record file (every start and request it saw).
    std::filesystem::path record_file() const { return dir_ / "engine-records.jsonl"; }
    std::vector<image_server::Json> records() const;

    static constexpr const char* KEY = "tis-test-key-0123456789abcdefghijklmnopqrstuvwxyzAB";

private:
    TempDir dir_;
    std::filesystem::path root_;
};

struct ServerStart {
    // Words after "serve" (the data folder and port are added, and --no-browser unless `browser`).
    std::vector<std::string> args;
    // Extra environment of the server ("NAME=value").
    std::vector<std::string> env;
    // Wait until GET /healthz answers.
    bool wait_ready = true;
    // The port to listen on; a free one when 0 (a server started again takes its old port).
    int port = 0;
    // The server's limits of open descriptors when it starts (soft, hard); unset: this process's.
    std::optional<std::pair<int, int>> open_files;
    // The server opens the studio 1.5 s after its start, as it does for a user.
    bool browser = false;
};

class ServerProcess {
public:
    ServerProcess(const DataFolder& folder, ServerStart start = {});
    // Stops the server (SIGKILL when it has not ended).
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    int pid() const { return child_->pid(); }

    // One request with the API key (Bearer) unless `key` says otherwise ("" for none).
    RawAnswer request(const std::string& method, const std::string& target,
                      const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::optional<std::string> key = std::string(DataFolder::KEY));
    RawAnswer get(const std::string& target) { return request("GET", target); }
    RawAnswer post_json(const std::string& target, const image_server::Json& body) {
        return request("POST", target, body.dump(), {{"Content-Type", "application/json"}});
    }

    // Sends `sig` and waits for the exit (at most `limit`); the exit code (or minus the signal).
    // A file holding the key KEY left in the server's runtime folder, or among the studio pages
    // of its data folder, is a test failure.
    int stop(int sig = 2, std::chrono::seconds limit = std::chrono::seconds(60));
    bool running();
    // Everything the server wrote on its output and error streams, once it has exited and the
    // readers have passed every byte on.
    std::string output();

private:
    // Starts the server on port_ with its output read into output_.
    void launch(const DataFolder& folder, const ServerStart& start);

    // The server's own runtime folder (XDG_RUNTIME_DIR): nothing of its own is left on the
    // machine's, and what it leaves there is seen.
    TempDir runtime_;
    // The folder of the data folder's studio pages in the user's runtime folder, which every
    // program of the data folder shares whatever its environment.
    std::filesystem::path pages_;
    std::unique_ptr<image_server::platform::ChildProcess> child_;
    std::thread reader_;
    std::string output_;
    bool exited_ = false;
    int port_ = 0;
};

// The argument vector that runs the binary with `env` set (through /usr/bin/env).
std::vector<std::string> with_env(const std::vector<std::string>& env,
                                  std::vector<std::string> argv);

}  // namespace test_support
