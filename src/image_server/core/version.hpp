// Package constants shown to users and clients.
#pragma once

namespace image_server {

inline constexpr const char* __version__ = "0.2.0";  // NOLINT: the package's version text
inline constexpr int API_VERSION = 1;
inline constexpr const char* APP_DIR_NAME = "TessivraneImageServer";
inline constexpr const char* DISPLAY_NAME = "Tessivrane Image Server";

}  // namespace image_server
