// A second downloader in a process of its own: downloads one file into a models folder from a
// local hub and prints the outcome.
//   download-helper MODELS_DIR HUB_BASE REPO REPO_PATH SIZE SHA256
// Prints "ok" (exit 0), "ModelError: <message>" (exit 3) or "error: <message>" (exit 4).
#include <cstdio>
#include <exception>
#include <string>

#include "image_server/store/models.hpp"

int main(int argc, char** argv) {
    using namespace image_server;
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: download-helper MODELS_DIR HUB_BASE REPO REPO_PATH SIZE SHA256\n");
        return 2;
    }
    ModelFile file{"diffusion", argv[3], argv[4], std::stoull(argv[5]), argv[6]};
    ModelProfile profile{.id = "helper", .name = "helper", .description = "", .files = {file}};
    ModelStore store(argv[1], DownloadSource{argv[2], {"http"}, Timings::shortened(1000)});
    try {
        store.download(profile);
        std::printf("ok\n");
        return 0;
    } catch (const ModelError& e) {
        std::printf("ModelError: %s\n", e.what());
        return 3;
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 4;
    }
}
