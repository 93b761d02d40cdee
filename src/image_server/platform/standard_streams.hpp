// The standard streams of a program started without a terminal (from the desktop, at log-on):
// they lead nowhere useful, so they are sent to a log file instead.
#pragma once

#include <filesystem>

namespace image_server::platform {

// Sends each of the standard output and error that does not write to a terminal to `file`,
// opened for appending (created readable by its owner only, with its folder), one open file for
// both; the output stream becomes line-buffered. A stream on a terminal keeps its target.
// Nothing is opened when both are on a terminal. A folder or file that cannot be made or opened
// is a RuntimeError that names it and says why ("Could not create the folder ...: ...").
void redirect_streams_without_terminal(const std::filesystem::path& file);

}  // namespace image_server::platform
