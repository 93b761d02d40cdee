/*
 * Builds the download sources and the machine record for a run. In a normal build these are the
 * defaults and `detect()`. With IMAGE_SERVER_TEST_SEAMS, `download_sources` and `machine_hardware`
 * each call `test_sources()` on their own, so the JSON file named by IMAGE_SERVER_TEST_SOURCES is
 * read once per call and must stay readable for both.
 */
#include "image_server/setup/sources.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "image_server/core/errors.hpp"
#include "image_server/util/json.hpp"

namespace image_server {

#ifdef IMAGE_SERVER_TEST_SEAMS
namespace {

// The seam file's content; null when no file is named.
Json test_sources() {
    const char* file = std::getenv("IMAGE_SERVER_TEST_SOURCES");
    // An unset or empty variable means no seam: the null return makes both callers keep their
    // defaults.
    if (!file || !*file) return nullptr;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    Json seam = Json::parse(text.str(), nullptr, false);
    // This is checked after reading. A missing file leaves `in` failed, and text that does not
    // parse gives a discarded value (parsing without exceptions), which is not an object.
    if (!in || !seam.is_object())
        throw InvalidArgument(std::string("Cannot read the test download sources ") + file);
    return seam;
}

std::optional<double> optional_number(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<double>();
}

}  // namespace
#endif

DownloadSources download_sources() {
    DownloadSources sources;
#ifdef IMAGE_SERVER_TEST_SEAMS
    const Json seam = test_sources();
    if (seam.is_null()) return sources;
    if (seam.contains("release_base")) {
        std::string base = seam["release_base"];
        sources.builds.download_base = base + "download/";
        sources.builds.release_api_base = base + "api/";
        sources.builds.client.allowed_schemes = {"http", "https"};
    }
    if (seam.contains("platform")) sources.builds.platform = seam["platform"];
    if (seam.contains("hub_base")) {
        sources.hub.hub_base = seam["hub_base"];
        sources.hub.allowed_schemes = {"http", "https"};
    }
    if (seam.contains("free_disk_bytes")) sources.free_disk_bytes = seam["free_disk_bytes"].get<std::uint64_t>();
    // The value is in seconds, so 0.01 makes the pauses between a test download's attempts very
    // short.
    if (seam.contains("retry_pause_base_s"))
        sources.hub.timings.download_retry_pause_base = Seconds(seam["retry_pause_base_s"].get<double>());
#endif
    return sources;
}

HardwareInfo machine_hardware() {
#ifdef IMAGE_SERVER_TEST_SEAMS
    const Json seam = test_sources();
    // Without a "hardware" member the real probe still runs, even in a test build.
    if (seam.is_object() && seam.contains("hardware")) {
        const Json& described = seam["hardware"];
        HardwareInfo hw{described.at("os"), described.at("arch"), described.at("cpu"),
                        described.at("ram_gb"), {}};
        // "gpus" defaults to an empty list. An absent or null "driver" or "memory_gb" stays an
        // empty optional.
        for (const Json& gpu : described.value("gpus", Json::array())) {
            std::optional<std::string> driver;
            if (gpu.contains("driver") && !gpu["driver"].is_null()) driver = gpu["driver"];
            hw.gpus.push_back(Gpu{gpu.at("name"), gpu.at("vendor"),
                                  optional_number(gpu.value("memory_gb", Json())), driver});
        }
        return hw;
    }
#endif
    return detect();
}

}  // namespace image_server
