/*
 * Gives the tray program its toolkit-free shell helpers: message boxes, the single-instance
 * mutexes, stream redirection without a terminal, the autostart entry, clipboard, folder and
 * browser actions, and the API address for clients. The per-data-folder mutex name comes from
 * folder_suffix, which hashes the lower-cased folder path, so two spellings of one path that
 * differ only in letter case share one mutex. The autostart helpers all locate their file through
 * autostart_file, so they follow the environment and home folder given in the PathContext.
 */
#include "image_server/desktop.hpp"

#include <glib.h>

#include <memory>

#include "image_server/platform/autostart.hpp"
#include "image_server/platform/desktop_shell.hpp"
#include "image_server/platform/standard_streams.hpp"
#include "image_server/shipped.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"

namespace image_server::desktop {

namespace {

// The folder depends on the context's environment lookup and home folder, so a different
// PathContext yields a different entry file.
std::filesystem::path autostart_file(const PathContext& context) {
    return platform::autostart_folder(context.getenv, home_dir(context)) / AUTOSTART_FILE;
}

// Unicode lower case of UTF-8 text; text that is not UTF-8 has only its ASCII letters lowered.
std::string lower_case(const std::string& text) {
    // g_utf8_strdown expects valid UTF-8, so other text only has its ASCII letters lowered.
    if (!util::is_valid_utf8(text)) return util::to_lower(text);
    std::unique_ptr<gchar, decltype(&g_free)> lowered(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    // A null result from GLib also falls back to ASCII lowering instead of building a string from
    // a null pointer.
    return lowered ? std::string(lowered.get()) : util::to_lower(text);
}

}  // namespace

std::filesystem::path assets_dir() { return shipped_dir() / "assets"; }

log::Logger logger() { return log::get("image_server.desktop"); }

void message_box(const std::string& text, bool error) {
    platform::show_message_box(APP_NAME, text, error);
}

std::string folder_suffix(const std::filesystem::path& root) {
    // Keeps the first 12 of the 40 hexadecimal digits; "/Home/A" and "/home/a" hash the same
    // lowered text and give the same suffix.
    return util::sha1_hex(lower_case(root.string())).substr(0, 12);
}

InstanceLocks single_instance(const Paths& paths) {
    // Whether the program-wide name existed is not looked at: only the data folder decides.
    platform::NamedMutex program(MUTEX_NAME);
    platform::NamedMutex folder(std::string(MUTEX_NAME) + "-" + folder_suffix(paths.root));
    return InstanceLocks{std::move(program), std::move(folder)};
}

void redirect_stdio(const Paths& paths) {
    platform::redirect_streams_without_terminal(paths.logs() / "console.log");
}

std::vector<std::string> launch_command(const PathContext& context) {
    return {context.executable.string(), "--no-browser"};
}

bool autostart_enabled(const PathContext& context) {
    try {
        // Any exception while locating or checking the entry counts as "not enabled".
        return platform::autostart_entry_present(autostart_file(context));
    } catch (const std::exception&) {
        return false;
    }
}

void set_autostart(bool enabled, const PathContext& context) {
    const auto file = autostart_file(context);
    if (enabled)
        platform::write_autostart_entry(file, APP_NAME, launch_command(context));
    else
        platform::remove_autostart_entry(file);
}

void copy(const std::string& text) { platform::copy_to_clipboard(text); }

void open_folder(const std::filesystem::path& path) {
    // The folder is made first so the file manager always has something to open.
    std::filesystem::create_directories(path);
    platform::open_with_desktop(path.string());
}

void open_url(const std::string& url) { platform::open_with_desktop(url); }

std::string api_url(const Settings& settings) {
    const std::string host =
        settings.host == "0.0.0.0" || settings.host == "::" ? "127.0.0.1" : settings.host;
    return "http://" + host + ":" + std::to_string(settings.port) + "/v1";
}

}  // namespace image_server::desktop
