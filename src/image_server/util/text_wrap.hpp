// Line wrapping for help texts, with the rules of Python's textwrap module, so help pages break
// where people used to that layout expect: at blanks, after a hyphen inside a word ("first-" /
// "time"), and inside a word that fits on no line at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace image_server::util {

// The lines of `text` wrapped to at most `width` characters each, `initial_indent` before the
// first line and `subsequent_indent` before the others (both count towards the width). Tabs are
// expanded and other white space becomes blanks; blanks at the line breaks are dropped. No lines
// for a text that is empty or only white space.
std::vector<std::string> wrap_text(std::string_view text, int width,
                                   std::string_view initial_indent = "",
                                   std::string_view subsequent_indent = "");

// The wrapped lines joined by line ends, each line starting with `indent`.
std::string fill_text(std::string_view text, int width, std::string_view indent = "");

}  // namespace image_server::util
