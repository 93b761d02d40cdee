// The settings file reader on arbitrary file contents: either a validated record (which writes
// back as a file that reads to the same record) or a refusal; never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "image_server/core/errors.hpp"
#include "image_server/store/config.hpp"

using namespace image_server;

namespace {
// A data folder of this run's own, removed when the run ends normally.
struct DataFolder {
    Paths paths{std::filesystem::temp_directory_path() / ("image-server-fuzz-settings-" + std::to_string(::getpid()))};
    DataFolder() { std::filesystem::create_directories(paths.root); }
    ~DataFolder() {
        std::error_code ec;
        std::filesystem::remove_all(paths.root, ec);
    }
};

const Paths& data_folder() {
    static const DataFolder folder;
    return folder.paths;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Paths& paths = data_folder();
    {
        std::ofstream out(paths.config_file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        Settings settings = load_settings(paths);
        Settings again = Settings::from_json(Json::parse(settings_text(settings)));
        if (again.to_json() != settings.to_json()) std::abort();
    } catch (const InvalidConfig&) {
    } catch (const Error&) {
        // Text that is not UTF-8.
    }
    return 0;
}
