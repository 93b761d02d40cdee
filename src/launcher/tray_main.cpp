// The tray program `image-server-tray`.
#include <string>
#include <vector>

#include "image_server/cli/cli.hpp"
#include "image_server/cli/serve.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/desktop/server_thread.hpp"
#include "image_server/tray/tray_main.hpp"

namespace {

using namespace image_server;

// The tray runs the same server start-up as the serve command, without the console.
tray::TrayStartup startup() {
    tray::TrayStartup s;
    // The tray builds its server through this callback, using the same preparation as the serve
    // command.
    s.prepare_server = [](const cli::Args& args, const Paths& paths)
        -> std::unique_ptr<desktop::TrayServer> {
        cli::PreparedServer prepared = cli::prepare_server(args, paths, false);
        // The loop, app and services are passed on as they are, while the HTTP part is moved out
        // of the prepared server.
        return std::make_unique<desktop::LoopServer>(prepared.loop, prepared.app,
                                                     prepared.services, std::move(prepared.http));
    };
    s.studio_link = [](const Settings& settings) { return cli::studio_link(settings); };
    // A port in use is recognised only by the exception's dynamic type: a cli::PortInUse, or a
    // type derived from it.
    s.port_in_use = [](const std::exception& e) {
        return dynamic_cast<const cli::PortInUse*>(&e) != nullptr;
    };
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    // startup() builds a fresh set of callbacks that tray_main receives together with the words.
    return image_server::cli::run_program([&] { return image_server::tray::tray_main(words, startup()); });
}
