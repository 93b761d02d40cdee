// Handing things to the desktop: a link to the default browser, a folder to the file manager.
// The opener ("xdg-open") runs from an argument vector, never through a shell, unbound from this
// process's lifetime (the browser must outlive the server), and is reaped in the background.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace image_server::platform {

// Starts `argv` detached: not killed with this process, its exit collected by a background
// thread. False (with nothing left behind) when it cannot start.
bool launch_detached(const std::vector<std::string>& argv);

// Opens `url` in the default browser; false when no opener could be started.
bool open_url(const std::string& url);
// Opens `folder` in the file manager; false when no opener could be started.
bool open_folder(const std::filesystem::path& folder);

}  // namespace image_server::platform
