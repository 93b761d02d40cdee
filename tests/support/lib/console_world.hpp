// The real `image-server` binary as a console command in a test: a data folder of the test's
// own, a small model catalog of tiny files with their real digests, a stand-in release endpoint
// and model hub that serve the test engine archive and those files, and a described machine,
// all reached through the seams of the test build (IMAGE_SERVER_TEST_CATALOG and
// IMAGE_SERVER_TEST_SOURCES).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image_server/platform/process.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/util/json.hpp"
#include "setup_server.hpp"
#include "test_helpers.hpp"

namespace test_support {

struct TinyFile {
    std::string role;
    std::string name;
    std::string bytes;
};

struct TinyProfile {
    std::string id;
    std::string name;
    std::string description;
    std::vector<TinyFile> files;
    double recommended_memory_gb = 6;
    bool auto_select = true;
};

// Three profiles that share two files: "tiny-q4" (recommended 6 GB), "tiny-q8" (10 GB) and
// "tiny-image-edit-2511-q4" (an id of 23 characters, never chosen automatically).
std::vector<TinyProfile> tiny_catalog();

// Machines as the test build's seam describes them.
image_server::Json machine_without_gpu();
image_server::Json machine_with_nvidia(double memory_gb);

class ConsoleWorld {
public:
    explicit ConsoleWorld(std::vector<TinyProfile> catalog = tiny_catalog(),
                          image_server::Json hardware = machine_without_gpu());

    // The data folder (not made: the commands make what they need).
    const std::filesystem::path& root() const { return root_; }
    SetupServer& hub() { return hub_; }
    // "NAME=value" words that point the binary at the catalog, the stand-ins and the machine.
    std::vector<std::string> env() const;
    void set_hardware(const image_server::Json& hardware);
    // The pause after a model file's failed download attempt n becomes 2^n times `seconds`.
    void set_retry_pause_base(double seconds);

    // A catalog profile and file as the binary sees them.
    const TinyProfile& profile(const std::string& id) const;
    image_server::ModelFile model_file(const TinyFile& file) const;
    std::filesystem::path model_path(const TinyFile& file) const {
        return root_ / "models" / file.name;
    }
    // Serves engine archives of the test engine for the Linux builds "vulkan" and "cpu".
    void serve_engine_archives();
    // Puts a profile's files (their real bytes) into the models folder.
    void place_model(const std::string& id);

    // Runs the binary with "--data-dir ROOT" and `words` to its end.
    image_server::platform::CommandResult run(const std::vector<std::string>& words,
                                              std::chrono::seconds limit = std::chrono::seconds(120)) const;
    // The argument vector of such a run (for a ConsoleProcess).
    std::vector<std::string> argv(const std::vector<std::string>& words) const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    std::vector<TinyProfile> catalog_;
    SetupServer hub_;
};

// Compares `actual`, with each value of `placeholders` (in order) replaced by its name, with the
// text file tests/unit/golden/<name>; IMAGE_SERVER_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden_text(const std::string& name, std::string actual,
                        const std::vector<std::pair<std::string, std::string>>& placeholders);

// A console program that the test talks to while it runs: its output and error streams read
// apart by threads of their own.
class ConsoleProcess {
public:
    explicit ConsoleProcess(const std::vector<std::string>& argv);
    // Kills the program when it still runs.
    ~ConsoleProcess();
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    int pid() const { return child_->pid(); }
    // Waits until the output read so far satisfies `done` (at most `limit`); false otherwise.
    bool wait_for_output(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The same for the error stream.
    bool wait_for_error(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));
    void signal(int sig);
    // Waits for the end (killing the program after `limit`) and for the readers to pass every
    // byte on; the exit code, or minus the signal.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60));
    // The whole streams, once `wait` has returned.
    const std::string& out() const;
    const std::string& err() const;

private:
    struct Stream {
        std::mutex mutex;
        std::string text;
        std::thread reader;
    };
    void start_reader(Stream& stream, image_server::platform::UniqueFd fd);
    static bool wait_for(Stream& stream, const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit);

    std::unique_ptr<image_server::platform::ChildProcess> child_;
    Stream out_;
    Stream err_;
    bool ended_ = false;
};

}  // namespace test_support
