/*
 * Chooses the engine-build and model-hub endpoints for a run. These are the https defaults, or in
 * a test build the JSON object in the file named by IMAGE_SERVER_TEST_SOURCES, whose optional
 * members each replace one field and allow http.
 */
#include "image_server/sources.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "image_server/errors.hpp"
#include "image_server/util/json.hpp"

namespace image_server {

DownloadSources download_sources() {
    DownloadSources sources;
#ifdef IMAGE_SERVER_TEST_SEAMS
    const char* file = std::getenv("IMAGE_SERVER_TEST_SOURCES");
    // An unset or empty variable keeps the defaults.
    if (!file || !*file) return sources;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    Json seam = Json::parse(text.str(), nullptr, false);
    // A missing file fails the stream, and bad JSON parses to a discarded value that is not an
    // object; both become InvalidArgument.
    if (!in || !seam.is_object())
        throw InvalidArgument(std::string("Cannot read the test download sources ") + file);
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
#endif
    return sources;
}

}  // namespace image_server
