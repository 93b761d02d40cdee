// Files shipped with the program and read at run time. They live in the folder "image_server"
// beside the executable, which the build fills: "web" (the studio page "index.html"), "assets"
// (the tray icon "icon.png") and "docs" (the scripts and styles of the API documentation pages).
#pragma once

#include <filesystem>

#include "image_server/store/paths.hpp"

namespace image_server {

std::filesystem::path shipped_dir(const PathContext& context);
std::filesystem::path shipped_dir();

}  // namespace image_server
