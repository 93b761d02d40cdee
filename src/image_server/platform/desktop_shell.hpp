// What a desktop program asks of the desktop: open a file, folder or web address with the
// user's default program, put text on the clipboard, show a message box, and tell whether there
// is a display at all. Programs are run from argument vectors, never through a shell; each is
// looked up on PATH when it is used.
#pragma once

#include <string>

namespace image_server::platform {

// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY, not empty).
bool display_available();

// Opens `target` (an absolute path or a URL) with xdg-open. Returns once the program runs,
// without waiting for it or for what it opens; what it starts outlives this process. A program
// that cannot be started raises std::system_error.
void open_with_desktop(const std::string& target);

// What copy_to_clipboard says when no clipboard program is installed.
inline constexpr const char* NO_CLIPBOARD_PROGRAM_TEXT =
    "No clipboard program found: install wl-clipboard, xclip or xsel";

// Puts `text` on the clipboard: wl-copy under Wayland, else xclip, else xsel, given the text on
// their standard input. Waits until the program has ended (they leave a process of their own
// behind that serves the clipboard); its exit status is not looked at. False, with nothing run,
// when none of them is installed; std::system_error when the one found cannot be started.
bool copy_to_clipboard(const std::string& text);

// A modal message box with `title`, `text`, one OK button and the error icon (the information
// icon when `error` is false), through zenity, else kdialog. Returns when the user has closed
// it: true, or false when neither is installed or could show the box.
bool show_message_box(const std::string& title, const std::string& text, bool error = true);

}  // namespace image_server::platform
