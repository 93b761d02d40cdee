// Where engine builds and model files come from, and which machine the program runs on. The
// program always uses the engine project's release endpoint and the model hub over https, and
// probes its own machine. Test builds (and only they) can be pointed at a local stand-in and a
// described machine through the file named by IMAGE_SERVER_TEST_SOURCES, so end-to-end tests
// never reach the internet and print the same hardware everywhere (and their model catalog
// through IMAGE_SERVER_TEST_CATALOG, see store/catalog.cpp); the delivered program has no such
// switch.
#pragma once

#include <cstdint>
#include <optional>

#include "image_server/engine/binaries.hpp"
#include "image_server/hardware/probe.hpp"
#include "image_server/store/models.hpp"

namespace image_server {

struct DownloadSources {
    engine::EngineBuilds builds;
    DownloadSource hub;
    // A free-space figure to report instead of the drive's (tests only).
    std::optional<std::uint64_t> free_disk_bytes;
};

// The sources of this run: the defaults, or in a test build the stand-in that
// IMAGE_SERVER_TEST_SOURCES names (a JSON object with "release_base", "hub_base", "platform",
// "free_disk_bytes" and "retry_pause_base_s", the base of the pauses between a model file's
// download attempts, each optional; http is then allowed). InvalidArgument when that file cannot
// be read.
DownloadSources download_sources();

// The machine of this run: `detect()`, or in a test build the record that the same file's
// "hardware" member describes ({"os", "arch", "cpu", "ram_gb", "gpus": [{"name", "vendor",
// "memory_gb", "driver"}]}, as the set-up status shows it).
HardwareInfo machine_hardware();

}  // namespace image_server
