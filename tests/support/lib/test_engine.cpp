#include "test_engine.hpp"

#include <fstream>

#include "test_helpers.hpp"

namespace test_support {

std::filesystem::path install_test_engine(const std::filesystem::path& bin_dir, const std::string& backend,
                                          const image_server::Json& scenario,
                                          const std::string& program_name) {
    std::filesystem::path folder = bin_dir / backend;
    std::filesystem::create_directories(folder);
    std::filesystem::path program = folder / program_name;
    std::filesystem::copy_file(test_program("test-sd-server"), program,
                               std::filesystem::copy_options::overwrite_existing);
    write_file(folder / "test-engine.json", scenario.dump());
    return program;
}

std::vector<image_server::Json> read_records(const std::filesystem::path& file) {
    std::vector<image_server::Json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(image_server::Json::parse(line));
    return out;
}

}  // namespace test_support
