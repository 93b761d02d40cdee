// engine-parent: starts a program the way the server starts its engine (through the
// child-process layer, then the engine's lifetime binding), prints the child's process id on a
// line of its own, and waits to be killed. Tests kill this helper with SIGKILL and check that the
// child dies with it.
//
//   engine-parent PROGRAM [ARG...]
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "image_server/engine/procutil.hpp"
#include "image_server/platform/process.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine-parent PROGRAM [ARG...]\n");
        return 2;
    }
    try {
        image_server::platform::SpawnOptions options;
        options.argv.assign(argv + 1, argv + argc);
        options.cwd = std::filesystem::absolute(argv[1]).parent_path();
        options.output = image_server::platform::Output::discard;
        image_server::platform::ChildProcess child(options);
        image_server::engine::bind_child_to_parent(child.pid());
        std::printf("%d\n", child.pid());
        std::fflush(stdout);
        while (true) ::pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine-parent: %s\n", e.what());
        return 1;
    }
}
