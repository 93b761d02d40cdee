// Start at log-on through an XDG autostart entry: a desktop entry file in the user's autostart
// folder, whose presence is the setting itself. Its Exec line runs a command given as an
// argument vector, quoted so that any path survives the desktop's parsing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace image_server::platform {

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else `home`/.config/autostart.
std::filesystem::path autostart_folder(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::filesystem::path& home);

// The value of an Exec key that runs `argv` as it is: each argument quoted, with the quoting,
// field-code and string escapes of desktop entries applied in their order.
std::string desktop_exec_value(const std::vector<std::string>& argv);

// A value of type string as a desktop entry stores it (backslash, line breaks, tabs escaped).
std::string desktop_string_value(const std::string& text);

// Whether an entry exists at `file`; never fails.
bool autostart_entry_present(const std::filesystem::path& file);

// Writes the entry (application `name`, command `argv`) to `file`, replacing what is there in
// one step, and creates its folder when missing. File-system failures (std::filesystem::
// filesystem_error) reach the caller.
void write_autostart_entry(const std::filesystem::path& file, const std::string& name,
                           const std::vector<std::string>& argv);

// Deletes the entry; an absent one is fine. Other failures reach the caller.
void remove_autostart_entry(const std::filesystem::path& file);

}  // namespace image_server::platform
