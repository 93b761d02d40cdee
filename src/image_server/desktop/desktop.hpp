// The tray program's shared pieces that need no toolkit: its constants, the message box, the
// single-instance rule, the standard streams of a start without a terminal, start at log-on,
// and the shell actions of its menu (clipboard, folders, browser).
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image_server/core/log.hpp"
#include "image_server/core/version.hpp"
#include "image_server/platform/held_folder.hpp"
#include "image_server/platform/named_mutex.hpp"
#include "image_server/store/config.hpp"
#include "image_server/store/paths.hpp"

namespace image_server::desktop {

// Title of every message box, name of the autostart entry, the icon's title.
inline constexpr const char* APP_NAME = DISPLAY_NAME;
// Base name of the program-wide and the per-data-folder mutex.
inline constexpr const char* MUTEX_NAME = "Local\\TessivraneImageServer";
// The autostart entry's file name in the autostart folder.
inline constexpr const char* AUTOSTART_FILE = "image-server-tray.desktop";

// A status colour, red, green and blue from 0 to 255.
struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    auto operator<=>(const Rgb&) const = default;
};
inline constexpr Rgb GREEN{46, 204, 113};   // ready
inline constexpr Rgb AMBER{245, 166, 35};   // starting, set-up needed
inline constexpr Rgb RED{231, 76, 60};      // engine error
inline constexpr Rgb BLUE{52, 152, 219};    // generating, loading a model

// The shipped folder that holds the tray icon "icon.png".
std::filesystem::path assets_dir();

// The module logger "image_server.desktop": start-up failures and server crashes.
log::Logger logger();

// Another way to show a message box (the toolkit's own dialog): true when it was shown.
using MessageBoxFallback =
    std::function<bool(const std::string& title, const std::string& text, bool error)>;

// A modal message box titled APP_NAME with one OK button; returns when it is closed. A dialog
// program shows it where one is installed, else `fallback`; when neither can, the text goes to
// the error stream.
void message_box(const std::string& text, bool error = true, const MessageBoxFallback& fallback = {});

// The 12 lower-case hexadecimal digits that name a data folder's mutex: the SHA-1 of the
// folder's path, lower-cased (Unicode), as UTF-8.
std::string folder_suffix(const std::filesystem::path& root);

// The lock file in a data folder that its running tray program holds.
inline constexpr const char* INSTANCE_LOCK_FILE = ".tray.lock";

// The mutexes of a running tray program, held for as long as this object lives: the
// program-wide one, the data folder's in the user's runtime folder, and the lock file in the
// data folder itself. A second start finds the first by one or the other whatever either's
// environment, so long as the data folder can hold a lock or both meet in the same runtime
// folder (a read-only data folder or a file system without locks keeps only the latter).
struct InstanceLocks {
    platform::NamedMutex program;
    platform::NamedMutex folder;
    // Taken only when `folder` was free.
    std::optional<platform::NamedMutex> in_data_folder;
    // No other process holds the data folder's mutex or its lock file.
    bool first() const {
        return !folder.already_exists() && !(in_data_folder && in_data_folder->already_exists());
    }
};
InstanceLocks single_instance(const Paths& paths);

// Sends the standard streams that lack a terminal to "console.log" in the logs folder.
void redirect_stdio(const Paths& paths);

// The command that starts the tray program at log-on: this executable's full path and
// "--no-browser".
std::vector<std::string> launch_command(const PathContext& context = PathContext::current());

// Start at log-on: the autostart entry exists (whatever it holds). Never fails.
bool autostart_enabled(const PathContext& context = PathContext::current());
// Writes or deletes the autostart entry; the file system's failures reach the caller.
void set_autostart(bool enabled, const PathContext& context = PathContext::current());

// Puts the text on the clipboard with a clipboard program, waiting for it; where none is
// installed, with `fallback` (the toolkit's own clipboard: true when it took the text).
// RuntimeError (NO_CLIPBOARD_PROGRAM_TEXT) when neither could; std::system_error when the
// program found cannot be started.
void copy(const std::string& text, const std::function<bool(const std::string&)>& fallback = {});
// Creates the folder (with its parents) and opens it in the file manager.
void open_folder(const std::filesystem::path& path);
// Opens the address in the default web browser; whether one opened is not looked at.
void open_url(const std::string& url);

// The forwarding page for `link` (HTML that sends the browser on at once).
std::string forwarding_page(const std::string& link);

// The folders of a data folder in the user's runtime folder (platform::RuntimeFolder): its
// studio pages ("image-server-studio-" and the data folder's suffix) and the images of its tray
// icon ("image-server-tray-" and the suffix).
std::string studio_pages_name(const std::filesystem::path& root);
std::string tray_images_name(const std::filesystem::path& root);

// The folder in a data folder that holds its studio pages where the user's runtime folder
// cannot be had.
inline constexpr const char* DATA_FOLDER_PAGES = ".studio-pages";

// The studio's forwarding pages of one data folder. The studio link carries the API key, so it
// never goes on a command line (every user of the machine can read those): the browser is handed
// a page of this user's own (mode 0600) that forwards to the link. The pages of a data folder
// live in a folder of their own (studio_pages_name) in the user's runtime folder, which only
// this user can enter and every program of the data folder finds whatever its environment.
// Where that folder cannot be had (another user took its name in /tmp first), they live in the
// private folder DATA_FOLDER_PAGES of the data folder instead; where neither can be had, the
// studio opens without the key, and asks for it.
//
// Who deletes a page: never the program that opened it, since the opener (xdg-open and whatever
// it starts) may hand the file to the browser long after it has returned. The programs of the
// data folder hold its pages' folder (platform::HeldFolder) while they run, and the last holder
// to let go deletes the folder with every page in it: a page goes when the last server it can
// lead to has ended. The tray program holds it before it asks whether it is the first instance,
// so a second start, which writes its page and ends, is never the last holder while the first
// runs: the running tray takes that page away at its end. A holder that finds itself alone at
// its start deletes the pages that a program which did not end in order left behind.
class StudioPages {
public:
    // Holds the pages of the data folder `root` (made when missing, for its pages' folder).
    // Never fails: without a private folder there are no pages.
    explicit StudioPages(const std::filesystem::path& root);
    StudioPages(const StudioPages&) = delete;
    StudioPages& operator=(const StudioPages&) = delete;

    // Opens the studio `link` in the default browser through its forwarding page (one page per
    // link, so two links never swap pages); where no page can be had, the link without its
    // fragment, which holds the key. Whether a browser opened is not looked at.
    void open(const std::string& link) const;
    // Lets go of the pages now (a program that is about to end without unwinding); the last
    // holder deletes them. Never fails; a second call does nothing.
    void release() noexcept {
        runtime_.reset();
        in_data_folder_.reset();
    }

private:
    // The folder the pages go to: its descriptor (-1 when there is none) and its path.
    int folder_fd() const;
    std::filesystem::path folder_path() const;

    // At most one of them is held; neither: no private folder, no pages.
    std::optional<platform::RuntimeFolder> runtime_;
    std::optional<platform::HeldFolder> in_data_folder_;
};

// The server's API base URL for clients: "http://" host ":" port "/v1", with 127.0.0.1 for the
// listening hosts "0.0.0.0" and "::" and an IPv6 address in brackets.
std::string api_url(const Settings& settings);

}  // namespace image_server::desktop
