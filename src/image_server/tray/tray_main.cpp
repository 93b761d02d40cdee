#include "image_server/tray/tray_main.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "image_server/core/errors.hpp"
#include "image_server/platform/desktop_shell.hpp"
#include "image_server/platform/held_folder.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/tray/tray_app.hpp"

namespace image_server::tray {

namespace {

void write_error(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A message box of a start that has no icon yet: a dialog program's, else the toolkit's own.
void start_up_box(const std::string& text) { desktop::message_box(text, true, show_message_dialog); }

constexpr const char* COULD_NOT_START = "The image server could not start:\n\n";

// A second start: the running instance's studio, from the settings file alone. Its page is left
// to the running instance, which holds the pages too and deletes them at its end.
int hand_over(const Paths& paths, const TrayStartup& startup, const desktop::StudioPages& pages) {
    const Settings settings = load_settings(paths);
    try {
        pages.open(startup.studio_link(settings));
    } catch (const std::exception& e) {
        // Whether a browser opened is not looked at; the reason goes to the error stream.
        write_error(std::string("Could not open the studio: ") + e.what() + "\n");
    }
    return 0;
}

}  // namespace

int tray_main(const std::vector<std::string>& argv, const TrayStartup& startup) {
    const std::vector<std::string> words = argv;
    auto outcome = cli::parse_command_line(words);
    if (const auto* exit = std::get_if<util::ParseExit>(&outcome)) {
        exit->write();
        return exit->status;
    }
    const cli::Args& args = std::get<cli::Args>(outcome);
    if (args.command.value_or("serve") != "serve") return cli::main(words);

    if (!platform::display_available()) {
        write_error(NO_DISPLAY_TEXT);
        return 1;
    }
    const Paths paths = Paths::resolve(args.data_dir);
    try {
        desktop::redirect_stdio(paths);
    } catch (const RuntimeError& e) {
        // Its logs folder or "console.log" cannot be had: nothing is logged, and the streams may
        // lead nowhere, so the box says it too.
        write_error("\nERROR: " + e.message() + "\n");
        start_up_box(COULD_NOT_START + e.message());
        return 1;
    }
    // The studio's forwarding pages carry the key: they go with the last program of this data
    // folder that holds them. Held before the single-instance test, so that a running instance
    // always holds them when a second start hands over to it.
    desktop::StudioPages studio_pages(paths.root);
    // Held until the process ends.
    const desktop::InstanceLocks locks = desktop::single_instance(paths);
    if (!locks.first()) return hand_over(paths, startup, studio_pages);

    platform::ignore_sigpipe();
    std::unique_ptr<desktop::TrayServer> server;
    try {
        server = startup.prepare_server(args, paths);
    } catch (const std::exception& e) {
        if (startup.port_in_use && startup.port_in_use(e)) {
            start_up_box(e.what());
            return 2;
        }
        log::log_with_error(desktop::logger(), spdlog::level::err, "Startup failed",
                            std::current_exception());
        start_up_box(COULD_NOT_START + std::string(e.what()) + "\n\nSee the logs folder for details.");
        return 1;
    }

    // The icon's images for indicator hosts: in a folder of this data folder's that the next
    // start clears when a killed tray left it behind.
    platform::RuntimeFolder icon_images(desktop::tray_images_name(paths.root));
    TrayOptions options;
    options.icon_images_folder = icon_images.path();
    options.open_browser = !args.no_browser;
    options.studio_link = startup.studio_link;
    options.open_studio = [&studio_pages](const std::string& link) { studio_pages.open(link); };
    options.timings = startup.timings;
    options.icon_file = startup.icon_file;
    auto app = std::make_unique<TrayApp>(std::move(server), paths, options);
    const int status = app->run() == TrayEnd::quit ? 0 : 1;
    if (app->server_running()) {
        // Quit gave up waiting for the server: the process ends now and takes the server's
        // thread with it, before anything it still uses is destroyed.
        studio_pages.release();
        icon_images.release();
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace image_server::tray
