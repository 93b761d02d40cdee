// What the console program needs to know about its terminal.
#pragma once

#include <cstdio>

namespace image_server::platform {

// True when `stream` writes to a terminal (so a line can be redrawn in place).
bool is_terminal(std::FILE* stream);

// The width of the terminal in columns: $COLUMNS when it holds a positive number, else the width
// of the terminal that the standard output writes to, else 80.
int terminal_columns();

}  // namespace image_server::platform
