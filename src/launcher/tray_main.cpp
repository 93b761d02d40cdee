// The tray program `image-server-tray`.
#include <string>
#include <vector>

#include "image_server/cli.hpp"
#include "image_server/errors.hpp"
#include "image_server/tray/tray_main.hpp"

namespace {

// The server start-up that the command line's serve command uses is not in this build yet: until
// it is, a start says so in the start-up failure's message box.
image_server::tray::TrayStartup startup() {
    image_server::tray::TrayStartup s;
    s.prepare_server = [](const image_server::cli::Args&, const image_server::Paths&)
        -> std::unique_ptr<image_server::desktop::TrayServer> {
        throw image_server::RuntimeError("The server start-up is not available in this build");
    };
    s.studio_link = [](const image_server::Settings&) -> std::string {
        throw image_server::RuntimeError("The studio link is not available in this build");
    };
    s.port_in_use = [](const std::exception&) { return false; };
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    return image_server::cli::run_program([&] { return image_server::tray::tray_main(words, startup()); });
}
