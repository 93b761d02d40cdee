// The entry of the tray program `image-server-tray`: commands other than serve go to the
// command line; a second start for the same data folder opens the running one's studio; a first
// one starts the server without a console and runs it under the tray icon.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image_server/cli/cli.hpp"
#include "image_server/core/timings.hpp"
#include "image_server/desktop/desktop.hpp"
#include "image_server/desktop/server_thread.hpp"
#include "image_server/store/config.hpp"
#include "image_server/store/paths.hpp"

namespace image_server::tray {

// The server start-up that the tray shares with the command line, and what belongs with it.
struct TrayStartup {
    // The start-up without a console (logging to "server.log" only, no banner): the server to
    // run. Its failures reach the tray entry.
    std::function<std::unique_ptr<desktop::TrayServer>(const cli::Args&, const Paths&)> prepare_server;
    // The studio's address with the API key.
    std::function<std::string(const Settings&)> studio_link;
    // True for the start-up's failure that says the port is taken.
    std::function<bool(const std::exception&)> port_in_use;
    Timings timings{};
    std::filesystem::path icon_file = desktop::assets_dir() / "icon.png";
};

// Shown on the error stream when there is no display to put an icon on.
inline constexpr const char* NO_DISPLAY_TEXT =
    "\nERROR: No display found (neither DISPLAY nor WAYLAND_DISPLAY is set). The tray program "
    "needs a desktop session; run \"image-server serve\" to serve without it.\n";

// The tray program's entry: `argv` is the command line less the program name. Gives the exit
// status: the command line's for other commands; 0 after help, the version, a hand-over to the
// running instance or Quit; 2 for a malformed command line or a taken port; 1 without a display,
// after any other start-up failure, and when the server stopped by itself. An invalid settings
// file comes out as InvalidConfig (see cli::run_program).
int tray_main(const std::vector<std::string>& argv, const TrayStartup& startup);

}  // namespace image_server::tray
