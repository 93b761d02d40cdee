/*
 * Builds the console test world: the constructor writes catalog.json from the tiny profiles and
 * gives each file's bytes to the hub, then set_hardware writes sources.json with the hub as
 * release and model base, and env() names both files for the binary. ConsoleProcess spawns the
 * binary with separate output and error pipes, each drained by a thread of its own into a
 * mutex-guarded string. wait_for_output and wait_for_error poll those strings while the program
 * runs. wait joins both readers, and only then may out() and err() be read. expect_golden_text
 * compares console text with files under tests/unit/golden.
 */
#include "console_world.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "file_server_fixture.hpp"
#include "image_server/util/codec.hpp"
#include "server_process.hpp"
#include "test_engine.hpp"

namespace test_support {

namespace fs = std::filesystem;
using image_server::Json;

namespace {

// The repo of every tiny file; both the catalog entry and the hub entry come from model_file, so
// they name the same repo.
const char* const TINY_REPO = "test/tiny";

}  // namespace

void expect_golden_text(const std::string& name, std::string actual,
                        const std::vector<std::pair<std::string, std::string>>& placeholders) {
    // Placeholders apply in order, so a later value can also match inside an earlier placeholder's
    // text. An empty value is skipped because it would match at every offset.
    for (const auto& [placeholder, value] : placeholders) {
        if (value.empty()) continue;
        // The search resumes past the inserted placeholder, so a placeholder that contains its own
        // value is not replaced again: "/d/a and /d/b" with {"ROOT", "/d"} becomes "ROOT/a and
        // ROOT/b".
        for (std::size_t at = actual.find(value); at != std::string::npos;
             at = actual.find(value, at + placeholder.size()))
            actual.replace(at, value.size(), placeholder);
    }
    const fs::path golden = fs::path(IMAGE_SERVER_SOURCE_DIR) / "tests" / "unit" / "golden" / name;
    // Only a value whose first character is '1' rewrites the file; the comparison is then skipped,
    // so the test passes.
    if (const char* update = std::getenv("IMAGE_SERVER_UPDATE_GOLDEN"); update && *update == '1') {
        write_file(golden, actual);
        return;
    }
    EXPECT_EQ(actual, read_file(golden)) << "golden file " << golden;
}

std::vector<TinyProfile> tiny_catalog() {
    // The llm and vae entries are shared objects, so "tiny-q4" and "tiny-q8" list identical bytes
    // and digests for them, and the edit profile shares only the vae.
    const TinyFile llm{"llm", "tiny-llm.gguf", test_content(2000, 11)};
    const TinyFile vae{"vae", "tiny-vae.safetensors", test_content(1000, 12)};
    return {
        {"tiny-q4",
         "Tiny Q4",
         "Small test model.",
         {{"diffusion", "tiny-q4.gguf", test_content(3000, 13)}, llm, vae},
         6,
         true},
        {"tiny-q8",
         "Tiny Q8",
         "Larger test model.",
         {{"diffusion", "tiny-q8.gguf", test_content(5000, 14)}, llm, vae},
         10,
         true},
        {"tiny-image-edit-2511-q4",
         "Tiny Edit",
         "Editing test model.",
         {{"diffusion", "tiny-edit.gguf", test_content(4000, 15)}, vae},
         12,
         false},
    };
}

Json machine_without_gpu() {
    return Json{{"os", "linux"},
                {"arch", "x86_64"},
                {"cpu", "Test CPU 8-Core"},
                {"ram_gb", 16.0},
                {"gpus", Json::array()}};
}

Json machine_with_nvidia(double memory_gb) {
    Json machine = machine_without_gpu();
    // A copy of the GPU-less machine whose "gpus" array holds one NVIDIA card with `memory_gb`.
    machine["gpus"] = Json::array({Json{{"name", "NVIDIA GeForce RTX 4070"},
                                        {"vendor", "nvidia"},
                                        {"memory_gb", memory_gb},
                                        {"driver", "550.54"}}});
    return machine;
}

ConsoleWorld::ConsoleWorld(std::vector<TinyProfile> catalog, Json hardware)
    : root_(dir_ / "data"), catalog_(std::move(catalog)) {
    Json profiles = Json::array();
    for (const TinyProfile& p : catalog_) {
        Json files = Json::array();
        for (const TinyFile& f : p.files) {
            // Size and sha256 come from the real bytes, so the catalog lists exactly what the hub
            // serves.
            const image_server::ModelFile file = model_file(f);
            files.push_back(Json{{"role", file.role},
                                 {"repo", file.repo},
                                 {"repo_path", file.repo_path},
                                 {"size", file.size},
                                 {"sha256", file.sha256}});
            // A file shared by several profiles is added once for each profile that lists it.
            hub_.add_model_file(file, f.bytes);
        }
        profiles.push_back(Json{{"id", p.id},
                                {"name", p.name},
                                {"description", p.description},
                                {"files", files},
                                {"recommended_memory_gb", p.recommended_memory_gb},
                                {"auto_select", p.auto_select}});
    }
    write_file(dir_ / "catalog.json", profiles.dump(2));
    // sources.json is written last because it needs the hub's base URL.
    set_hardware(hardware);
}

void ConsoleWorld::set_hardware(const Json& hardware) {
    const Json sources{{"release_base", hub_.base_url() + "/"},
                       {"hub_base", hub_.base_url() + "/"},
                       {"platform", "linux"},
                       {"hardware", hardware}};
    // Rewrites the whole file, so a retry pause base set earlier is lost; call
    // set_retry_pause_base after any set_hardware.
    write_file(dir_ / "sources.json", sources.dump(2));
}

void ConsoleWorld::set_retry_pause_base(double seconds) {
    // Read-modify-write of the file that the constructor always writes, keeping the hardware and
    // bases.
    Json sources = Json::parse(read_file(dir_ / "sources.json"));
    sources["retry_pause_base_s"] = seconds;
    write_file(dir_ / "sources.json", sources.dump(2));
}

std::vector<std::string> ConsoleWorld::env() const {
    return {"IMAGE_SERVER_TEST_CATALOG=" + (dir_ / "catalog.json").string(),
            "IMAGE_SERVER_TEST_SOURCES=" + (dir_ / "sources.json").string()};
}

const TinyProfile& ConsoleWorld::profile(const std::string& id) const {
    for (const TinyProfile& p : catalog_)
        if (p.id == id) return p;
    // An unknown id throws instead of returning an empty profile.
    throw std::invalid_argument("no tiny profile " + id);
}

image_server::ModelFile ConsoleWorld::model_file(const TinyFile& file) const {
    return image_server::ModelFile{file.role, TINY_REPO, file.name, file.bytes.size(),
                                   image_server::util::sha256_hex(file.bytes)};
}

void ConsoleWorld::serve_engine_archives() {
    // The same test engine archive is served under the Linux archive names of both backends.
    for (const char* backend : {"vulkan", "cpu"})
        hub_.add_archive(linux_archive(backend), test_engine_archive());
}

void ConsoleWorld::place_model(const std::string& id) {
    // create_directories also makes the data folder itself. The files land at model_path, the name
    // the catalog gives as repo_path.
    fs::create_directories(root_ / "models");
    for (const TinyFile& file : profile(id).files) write_file(model_path(file), file.bytes);
}

std::vector<std::string> ConsoleWorld::argv(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{IMAGE_SERVER_BINARY, "--data-dir", root_.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    // The two env() words travel with the argument vector through with_env, so run and
    // ConsoleProcess start the binary alike.
    return with_env(env(), argv);
}

image_server::platform::CommandResult ConsoleWorld::run(const std::vector<std::string>& words,
                                                        std::chrono::seconds limit) const {
    // Whole seconds only: a limit of 120 s becomes Seconds(120.0).
    return image_server::platform::run_command(argv(words),
                                               image_server::Seconds(static_cast<double>(limit.count())));
}

ConsoleProcess::ConsoleProcess(const std::vector<std::string>& argv) {
    image_server::platform::SpawnOptions options;
    options.argv = argv;
    options.output = image_server::platform::Output::separate;
    child_ = std::make_unique<image_server::platform::ChildProcess>(options);
    // Each reader thread takes ownership of its descriptor and drains it while the program runs,
    // so output piles up in text rather than in the pipe.
    start_reader(out_, child_->take_output_fd());
    start_reader(err_, child_->take_error_fd());
}

ConsoleProcess::~ConsoleProcess() {
    // A zero limit kills a program still running, and the reader threads are joined before the
    // Stream members they write into are destroyed.
    if (!ended_) wait(std::chrono::seconds(0));
}

void ConsoleProcess::start_reader(Stream& stream, image_server::platform::UniqueFd fd) {
    // The lambda holds a reference to `stream`, which stays valid because wait joins this thread
    // before the object goes away.
    stream.reader = std::thread([&stream, fd = std::move(fd)] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(stream.mutex);
                stream.text.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // A read interrupted by a signal is retried; end of file (0) or any other error ends
            // the reader.
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    });
}

bool ConsoleProcess::wait_for(Stream& stream, const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            // Each check holds the stream's lock, so `done` never sees text while the reader
            // appends to it.
            std::lock_guard lock(stream.mutex);
            return done(stream.text);
        },
        limit);
}

bool ConsoleProcess::wait_for_output(const std::function<bool(const std::string&)>& done,
                                     std::chrono::milliseconds limit) {
    return wait_for(out_, done, limit);
}

bool ConsoleProcess::wait_for_error(const std::function<bool(const std::string&)>& done,
                                    std::chrono::milliseconds limit) {
    return wait_for(err_, done, limit);
}

void ConsoleProcess::signal(int sig) { ::kill(child_->pid(), sig); }

int ConsoleProcess::wait(std::chrono::seconds limit) {
    if (!ended_) {
        // A program still running after `limit` is killed, then waited for without a limit, so the
        // joins below always follow its exit.
        if (!child_->wait_for(image_server::Seconds(static_cast<double>(limit.count())))) {
            child_->kill();
            child_->wait();
        }
        out_.reader.join();
        err_.reader.join();
        // Later calls skip all waiting and return the same stored code.
        ended_ = true;
    }
    return *child_->returncode();
}

const std::string& ConsoleProcess::out() const {
    // Before wait ends, a reader thread may still be appending, so reading is refused.
    if (!ended_) throw std::logic_error("the output is read once the program has ended");
    return out_.text;
}

const std::string& ConsoleProcess::err() const {
    if (!ended_) throw std::logic_error("the error stream is read once the program has ended");
    return err_.text;
}

}  // namespace test_support
