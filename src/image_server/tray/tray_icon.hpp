// The notification-area icon: an image, a title, a menu of text entries, separators, disabled
// entries, one default entry and check entries whose texts and marks are computed when the menu
// is built; a balloon notification; a run that occupies the calling thread.
//
// On a desktop with a StatusNotifier host the icon is an application indicator; where none runs
// (an XEmbed tray) it falls back to a status icon, and moves between the two as hosts come and
// go. Every toolkit call happens on the thread that made the icon and runs it: the calls below
// marked "any thread" hand their work to it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image_server/desktop/icon.hpp"

namespace image_server::tray {

struct MenuItem {
    enum class Kind { action, check, separator };
    Kind kind = Kind::action;
    // Read when the menu is built and at every refresh.
    std::function<std::string()> text;
    bool enabled = true;
    // Run by a click on the icon (a middle click where the host keeps the left one for the
    // menu).
    bool is_default = false;
    // The mark of a check entry, read when the menu is built and at every refresh.
    std::function<bool()> checked;
    // A failure is logged; the icon goes on.
    std::function<void()> action;
};

// A modal message box of the toolkit's own, for a program that has no icon yet: `title`, `text`,
// one OK button and the error icon (the information icon when `error` is false), in the middle
// of the screen. Runs on the calling thread until it is closed. False when the toolkit cannot
// open the display.
bool show_message_dialog(const std::string& title, const std::string& text, bool error);

class TrayIcon {
public:
    // Opens the display (RuntimeError when there is none) and builds the hidden icon. Indicator
    // hosts read the icon's images from files: they go to `image_folder`, a private folder that
    // the caller holds for as long as the icon lives, or, when that is empty, to a temporary
    // folder of the icon's own.
    TrayIcon(std::string id, desktop::RgbaImage image, std::string title, std::vector<MenuItem> menu,
             std::filesystem::path image_folder = {});
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Runs the toolkit's loop on the calling thread until `stop`; calls `on_ready` once, on a
    // thread of its own, when the loop runs. Hides the icon before it returns.
    void run(std::function<void()> on_ready);
    // While `run` runs, SIGINT and SIGTERM call `handler` on the toolkit's thread instead of
    // ending the process. Before `run`.
    void on_end_signals(std::function<void()> handler);

    // Any thread.
    void set_visible(bool visible);
    void set_image(const desktop::RgbaImage& image);
    void set_title(const std::string& title);
    void refresh_menu();
    // A balloon notification; failures are ignored.
    void notify(const std::string& text, const std::string& title);
    // Ends the loop; message boxes still open are closed first.
    void stop();

    // Any thread. A modal message box of the toolkit's (see show_message_dialog), shown on the
    // toolkit's thread; returns when it is closed, or when the loop ends (which closes it). False
    // when it could not be shown (the loop has ended).
    bool message_box(const std::string& title, const std::string& text, bool error);
    // The toolkit's thread (a menu action). Puts the text on the clipboard of the X display (the
    // toolkit's own, or the one DISPLAY names when the toolkit runs on Wayland, where taking the
    // clipboard needs a focused window), which the icon then serves for as long as it lives.
    // False when there is no X display or it would not take the text.
    bool copy_text(const std::string& text);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace image_server::tray
