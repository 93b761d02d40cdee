// Takes the tray program's single-instance locks for the data folder given as its argument,
// prints "first" or "second" and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "image_server/desktop/desktop.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto locks = image_server::desktop::single_instance(image_server::Paths{argv[1]});
    std::printf("%s\n", locks.first() ? "first" : "second");
    std::fflush(stdout);
    for (;;) ::pause();
}
