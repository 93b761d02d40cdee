// The executable's entry.
#include <cstdio>
#include <cstring>

#include "image_server/version.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", image_server::DISPLAY_NAME, image_server::__version__);
            return 0;
        }
    }
    std::printf("%s %s\n", image_server::DISPLAY_NAME, image_server::__version__);
    return 0;
}
