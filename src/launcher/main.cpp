// The console program `image-server`.
#include <string>
#include <vector>

#include "image_server/cli/cli.hpp"

int main(int argc, char** argv) {
    // The command-line words without the program name, handed to the command-line main through
    // run_program.
    const std::vector<std::string> words(argv + 1, argv + argc);
    return image_server::cli::run_program([&] { return image_server::cli::main(words); });
}
