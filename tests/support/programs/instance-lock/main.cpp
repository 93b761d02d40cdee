// Takes the tray program's single-instance locks for the data folder given as its argument,
// prints "first" or "second" and holds them until SIGTERM or SIGINT, on which it lets go in order
// and ends with 0 (SIGKILL stands for a crash).
#include <signal.h>

#include <cstdio>

#include "image_server/desktop/desktop.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const auto locks = image_server::desktop::single_instance(image_server::Paths{argv[1]});
    std::printf("%s\n", locks.first() ? "first" : "second");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&ending, &signal);
    return 0;
}
