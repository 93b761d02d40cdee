// Handlers of the commands that are not built yet: each says so and fails.
#include <cstdio>

#include "image_server/cli.hpp"

namespace image_server::cli {

namespace {

int not_available(const char* command, const Paths& paths) {
    std::fprintf(stderr, "image-server %s: not available yet (data folder %s)\n", command,
                 paths.root.c_str());
    return 1;
}

}  // namespace

int cmd_setup(const Args&, const Paths& paths) { return not_available("setup", paths); }
int cmd_doctor(const Args&, const Paths& paths) { return not_available("doctor", paths); }
int cmd_models(const Args&, const Paths& paths) { return not_available("models", paths); }
int cmd_engine(const Args&, const Paths& paths) { return not_available("engine", paths); }
int cmd_key(const Args&, const Paths& paths) { return not_available("key", paths); }

}  // namespace image_server::cli
