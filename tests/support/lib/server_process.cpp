/*
 * Runs the real server binary as a child process for end-to-end tests and collects what it writes.
 * DataFolder lays out a data folder inside a temporary directory, with settings that carry the
 * test key KEY, engine builds and model files; the engine's record file sits beside the data
 * folder, not inside it. ServerProcess starts the binary through launch, where a reader thread
 * gathers the merged output, then polls /healthz until the server answers. stop must run before
 * output can be read. It ends the child, joins the reader, and fails the test if a file still
 * holding KEY is left in the runtime folder or the studio pages folder.
 */
#include "server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "image_server/desktop/desktop.hpp"
#include "image_server/platform/held_folder.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/store/config.hpp"
#include "image_server/store/models.hpp"
#include "image_server/store/paths.hpp"
#include "test_engine.hpp"

namespace test_support {

namespace fs = std::filesystem;
using image_server::Json;

DataFolder::DataFolder() : root_(dir_ / "data") { fs::create_directories(root_); }

// Starts from the default settings and sets api_key to KEY. Each top-level key of `settings` then
// replaces its default whole, so a nested object is not merged, and an api_key given here wins
// over KEY.
void DataFolder::write_settings(const Json& settings) {
    image_server::Paths paths{root_};
    paths.ensure();
    Json merged = image_server::Settings{}.to_json();
    merged["api_key"] = KEY;
    for (const auto& item : settings.items()) merged[item.key()] = item.value();
    write_file(config_file(), merged.dump(2));
}

void DataFolder::install_engine(const std::string& backend, const Json& scenario) {
    // The record file's path is added to every scenario, so the test engine writes what it saw to
    // the file that records() reads.
    Json with_record = scenario;
    with_record["record_file"] = record_file().string();
    install_test_engine(root_ / "bin", backend, with_record);
}

void DataFolder::set_scenario(const std::string& backend, const Json& scenario) {
    Json with_record = scenario;
    with_record["record_file"] = record_file().string();
    write_file(root_ / "bin" / backend / "test-engine.json", with_record.dump());
}

void DataFolder::install_model(const image_server::ModelProfile& profile) {
    install_model_files(image_server::ModelStore(root_ / "models"), profile);
}

void DataFolder::install_model(const std::string& profile_id) {
    install_model(image_server::get_profile(profile_id));
}

std::vector<Json> DataFolder::records() const { return read_records(record_file()); }

// With env {"A=1"} and argv {"bin","serve"} the result is {"/usr/bin/env","A=1","bin","serve"}; an
// empty env returns argv unchanged.
std::vector<std::string> with_env(const std::vector<std::string>& env, std::vector<std::string> argv) {
    if (env.empty()) return argv;
    std::vector<std::string> out{"/usr/bin/env"};
    out.insert(out.end(), env.begin(), env.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

ServerProcess::ServerProcess(const DataFolder& folder, ServerStart start) {
    // A data folder without config.json first gets the default settings and KEY.
    if (!fs::exists(folder.config_file())) const_cast<DataFolder&>(folder).write_settings();
    pages_ = image_server::platform::user_runtime_folder() / image_server::desktop::studio_pages_name(folder.root());
    // A free port picked here can be taken by another program before the server binds it; the
    // server then says so and exits, and the start is tried again on another free port.
    constexpr int PICKED_PORT_ATTEMPTS = 3;
    // Each pass picks the port anew unless the start fixed one, so a retry after a taken port
    // tries a different free port.
    for (int attempt = 1;; ++attempt) {
        port_ = start.port != 0 ? start.port : image_server::platform::free_loopback_port();
        launch(folder, start);
        if (!start.wait_ready) return;
        // The check also ends when the child has died, so a crashed start fails at once rather
        // than waiting out the 60 seconds; an exception from the request counts as not ready yet.
        bool ready = eventually(
            [&] {
                if (!child_->alive()) return true;
                try {
                    return call(port_, "GET", "/healthz").status == 200;
                } catch (const std::exception&) {
                    return false;
                }
            },
            std::chrono::seconds(60));
        // A child that answered but then died still counts as a failed start.
        if (ready && child_->alive()) return;
        stop(SIGKILL);
        forget_answers_of(port_);
        // output_ is complete here because stop has joined the reader thread.
        const bool port_taken = output_.find(" is already in use.") != std::string::npos;
        // A fixed port is never retried. A picked one gets at most three attempts: if attempts 1
        // and 2 end with " is already in use." a third runs, and its failure throws.
        if (start.port == 0 && port_taken && attempt < PICKED_PORT_ATTEMPTS) continue;
        throw std::runtime_error("the server did not come up:\n" + output());
    }
}

void ServerProcess::launch(const DataFolder& folder, const ServerStart& start) {
    // Reset so that a retried start keeps neither the previous attempt's exit state nor its
    // output.
    exited_ = false;
    output_.clear();
    log_answers_of(port_);
    std::vector<std::string> argv{IMAGE_SERVER_BINARY, "--data-dir", folder.root().string(),
                                  "serve",             "--port",     std::to_string(port_)};
    if (!start.browser) argv.push_back("--no-browser");
    argv.insert(argv.end(), start.args.begin(), start.args.end());
    image_server::platform::SpawnOptions options;
    // XDG_RUNTIME_DIR is always set, so env is never empty and the command always goes through
    // /usr/bin/env.
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime_.path().string()};
    env.insert(env.end(), start.env.begin(), start.env.end());
    options.argv = with_env(env, argv);
    if (start.open_files) {
        const std::string soft = std::to_string(start.open_files->first);
        const std::string hard = std::to_string(start.open_files->second);
        // The wrapper goes in front, giving sh -c '… && exec "$@"' sh /usr/bin/env …. The word
        // "sh" fills $0, so "$@" is exactly the env command, and the limits apply to the server
        // that exec starts.
        options.argv.insert(options.argv.begin(), {"/bin/sh", "-c",
                                                   "ulimit -S -n " + soft + " && ulimit -H -n " + hard + " && exec \"$@\"",
                                                   "sh"});
    }
    options.output = image_server::platform::Output::merged;
    child_ = std::make_unique<image_server::platform::ChildProcess>(options);
    // The reader thread holds the descriptor through a shared_ptr, so it stays open for as long as
    // the thread reads.
    auto fd = std::make_shared<image_server::platform::UniqueFd>(child_->take_output_fd());
    reader_ = std::thread([this, fd] {
        char buffer[4096];
        for (;;) {
            // Reads until end of file (n == 0) or until a read error other than EINTR.
            ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
            if (n > 0) {
                output_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    });
}

ServerProcess::~ServerProcess() {
    forget_answers_of(port_);
    // Skipped when stop already ran; stop also joined the reader, so the join below then has
    // nothing to do.
    if (!exited_) stop(SIGKILL, std::chrono::seconds(30));
    if (reader_.joinable()) reader_.join();
}

RawAnswer ServerProcess::request(const std::string& method, const std::string& target,
                                 const std::string& body,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::optional<std::string> key) {
    // An empty or absent key sends no Authorization header.
    if (key && !key->empty()) headers.emplace_back("Authorization", "Bearer " + *key);
    return call(port_, method, target, headers, body);
}

bool ServerProcess::running() { return !exited_ && child_->alive(); }

int ServerProcess::stop(int sig, std::chrono::seconds limit) {
    if (!exited_) {
        ::kill(child_->pid(), sig);
        // If the signal does not end the child within limit, the child is killed and then waited
        // for with no limit.
        if (!child_->wait_for(image_server::Seconds(static_cast<double>(limit.count())))) {
            child_->kill();
            child_->wait();
        }
        // Set before the checks, so a second stop, or the destructor, sends no signal and only
        // returns the same exit code.
        exited_ = true;
        if (reader_.joinable()) reader_.join();
        // The runtime folder belongs to this server alone, so any file there that still holds KEY
        // was left by this server.
        EXPECT_EQ(files_holding(runtime_.path(), DataFolder::KEY), std::vector<std::string>{})
            << "files that hold the API key outlived the server";
        // The pages folder is checked only when it exists.
        if (fs::exists(pages_))
            EXPECT_EQ(files_holding(pages_, DataFolder::KEY), std::vector<std::string>{})
            << "studio pages that hold the API key outlived the server";
    }
    return *child_->returncode();
}

std::string ServerProcess::output() {
    // Until the exit, the reader thread may still be appending to output_, so reading it is
    // refused.
    if (!exited_) throw std::logic_error("the server's output is read once it has exited");
    return output_;
}

}  // namespace test_support
