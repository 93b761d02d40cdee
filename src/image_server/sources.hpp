// Where engine builds and model files come from. The program always uses the engine project's
// release endpoint and the model hub over https. Test builds (and only they) can be pointed at a
// local stand-in through the file named by IMAGE_SERVER_TEST_SOURCES, so end-to-end tests never
// reach the internet (and their model catalog through IMAGE_SERVER_TEST_CATALOG, see catalog.cpp);
// the delivered program has no such switch.
#pragma once

#include <cstdint>
#include <optional>

#include "image_server/engine/binaries.hpp"
#include "image_server/models.hpp"

namespace image_server {

struct DownloadSources {
    engine::EngineBuilds builds;
    DownloadSource hub;
    // A free-space figure to report instead of the drive's (tests only).
    std::optional<std::uint64_t> free_disk_bytes;
};

// The sources of this run: the defaults, or in a test build the stand-in that
// IMAGE_SERVER_TEST_SOURCES names (a JSON object with "release_base", "hub_base", "platform",
// "free_disk_bytes", each optional; http is then allowed). InvalidArgument when that file cannot
// be read.
DownloadSources download_sources();

}  // namespace image_server
