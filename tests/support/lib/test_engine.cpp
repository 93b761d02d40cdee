/*
 * Sets up the test engine program for tests and reads back what it left behind.
 * install_test_engine copies the built helper program into a backend folder, with its scenario
 * JSON beside it. read_records parses the record file that program writes, one JSON value per
 * line. engine_logs_dir and engine_log_file share one temporary logs folder for the whole process.
 * install_model_files fills a model store with files of the catalog sizes.
 */
#include "test_engine.hpp"

#include <fstream>

#include "image_server/core/log.hpp"
#include "image_server/engine/sdcpp.hpp"
#include "test_helpers.hpp"

namespace test_support {

std::filesystem::path install_test_engine(const std::filesystem::path& bin_dir, const std::string& backend,
                                          const image_server::Json& scenario,
                                          const std::string& program_name) {
    std::filesystem::path folder = bin_dir / backend;
    std::filesystem::create_directories(folder);
    std::filesystem::path program = folder / program_name;
    // overwrite_existing lets a test install into the same folder twice; without it the second
    // copy would throw.
    std::filesystem::copy_file(test_program("test-sd-server"), program,
                               std::filesystem::copy_options::overwrite_existing);
    write_file(folder / "test-engine.json", scenario.dump());
    return program;
}

std::vector<image_server::Json> read_records(const std::filesystem::path& file) {
    std::vector<image_server::Json> out;
    std::ifstream in(file);
    std::string line;
    // Blank lines are skipped; a line that is not JSON makes parse throw.
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(image_server::Json::parse(line));
    return out;
}

const std::filesystem::path& engine_logs_dir() {
    // Both statics are built on the first call and kept until the process ends, so every caller
    // gets the same folder.
    static const TempDir dir;
    static const std::filesystem::path logs = dir / "logs";
    return logs;
}

std::filesystem::path engine_log_file() {
    auto logger = image_server::engine::engine_logger(engine_logs_dir());
    for (const auto& sink : logger->sinks())
        if (auto file = std::dynamic_pointer_cast<image_server::log::RotatingFileSink>(sink))
            return file->path();
    throw std::runtime_error("the engine log has no file");
}

void install_model_files(const image_server::ModelStore& store,
                         const image_server::ModelProfile& profile) {
    for (const auto& file : profile.files) {
        std::filesystem::path path = store.path_for(file);
        std::filesystem::create_directories(path.parent_path());
        { std::ofstream create(path, std::ios::binary | std::ios::app); }
        std::filesystem::resize_file(path, file.size);
    }
}

}  // namespace test_support
