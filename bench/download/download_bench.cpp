// Times one model download through the model store, as the installer runs it (lock, partial
// file, digest, flush and rename). Prints two figures in seconds: until the last byte was
// written (the progress report of the whole size), and until the checked file stood under its
// name on the disk. bench/download/run.sh sets them against curl on the same address.
//   download-bench HUB_BASE REPO REPO_PATH SIZE SHA256 MODELS_DIR
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "image_server/store/models.hpp"

int main(int argc, char** argv) {
    using namespace image_server;
    if (argc != 7) {
        std::fprintf(stderr, "usage: download-bench HUB_BASE REPO REPO_PATH SIZE SHA256 MODELS_DIR\n");
        return 2;
    }
    const ModelFile file{"diffusion", argv[2], argv[3], std::stoull(argv[4]), argv[5]};
    const ModelProfile profile{.id = "bench", .name = "bench", .description = "", .files = {file}};
    const ModelStore store(argv[6], DownloadSource{argv[1], {"http"}, Timings{}});
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto received = start;
    try {
        store.download(profile, [&](const ModelFile&, std::uint64_t done, std::uint64_t total) {
            if (done == total) received = Clock::now();
        });
        const auto placed = Clock::now();
        if (received == start) throw std::runtime_error("no progress report of the whole file");
        std::printf("%.3f %.3f\n", std::chrono::duration<double>(received - start).count(),
                    std::chrono::duration<double>(placed - start).count());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download failed: %s\n", e.what());
        return 1;
    }
}
