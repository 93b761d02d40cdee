// The console program's dispatch with handlers of its own, so that tests can press Ctrl+C
// (SIGINT from outside) during a command and see how the command line ends. Each handler first
// prints "ready": the Ctrl+C handling is in place from then on.
//   setup:  waits for Ctrl+C and stops at the next check point, as a download does
//   doctor: waits until Ctrl+C came without any check point, then returns 0
//   key:    ignores Ctrl+C (a command stuck in a long wait) for at most 60 s, then returns 0
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image_server/cli/cli.hpp"
#include "image_server/platform/interrupt.hpp"

using namespace image_server;

namespace {

void ready() {
    std::puts("ready");
    std::fflush(stdout);
}

int wait_at_check_points(const cli::Args&, const Paths&) {
    ready();
    for (int i = 0; i < 600; ++i) {
        platform::wait_for_interrupt(Seconds(0.1));
        platform::check_interrupt();
    }
    return 0;
}

int wait_without_check_point(const cli::Args&, const Paths&) {
    ready();
    platform::wait_for_interrupt(Seconds(60));
    return 0;
}

int stuck(const cli::Args&, const Paths&) {
    ready();
    for (int i = 0; i < 600; ++i) ::usleep(100000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    const cli::Handlers handlers{
        {"setup", wait_at_check_points},
        {"doctor", wait_without_check_point},
        {"key", stuck},
    };
    return cli::run_program([&] { return cli::main(words, handlers); });
}
