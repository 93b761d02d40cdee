// The test engine program (tests/support/programs/test-sd-server) as tests use it: "installed" as
// an engine build, with a scenario beside it, and the record it keeps of what it received.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "image_server/store/catalog.hpp"
#include "image_server/store/models.hpp"
#include "image_server/util/json.hpp"

namespace test_support {

// Copies the test engine program to bin_dir/<backend>/<program_name> (folders made as needed)
// and writes `scenario` as "test-engine.json" beside it. Gives the program's path.
std::filesystem::path install_test_engine(const std::filesystem::path& bin_dir, const std::string& backend,
                                          const image_server::Json& scenario = image_server::Json::object(),
                                          const std::string& program_name = "sd-server");

// The JSON lines of a record file written by the test engine (scenario key "record_file");
// empty when the file does not exist.
std::vector<image_server::Json> read_records(const std::filesystem::path& file);

// The logs folder that engine objects made in tests write to. The engine log is set up once per
// process and stays on its first folder, so every test of a process shares this one (removed
// when the process ends).
const std::filesystem::path& engine_logs_dir();

// The file that the engine log of this process writes to.
std::filesystem::path engine_log_file();

// Makes every file of `profile` present in `store`: files of exactly the catalog size, sparse,
// so they take no disk space (the test engine only checks that they exist).
void install_model_files(const image_server::ModelStore& store,
                         const image_server::ModelProfile& profile);

}  // namespace test_support
