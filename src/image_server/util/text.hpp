// Text and number helpers for the system's exact texts.
//
// The texts the server shows follow one set of rules for numbers: rounding to n decimals rounds
// the exact binary value to nearest with an exact half going to the even digit (12.25 to one
// decimal is 12.2, 0.125 to two is 0.12); a floating-point number written as text is the
// shortest decimal that reads back as the same value, always with a fraction ("1.0", "7.4",
// "11.994140625"), and in exponent form from 1e16 up or below 1e-4 ("1e+16", "1e-05").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace image_server::util {

// `x` rounded to `ndigits` decimals: half to even on the exact binary value.
double round_half_even(double x, int ndigits);

// `x` as fixed-point text with `decimals` digits after the point ("%.1f"), rounded as above.
std::string format_fixed(double x, int decimals);

// The shortest text that reads back as `x`, always with a fraction or an exponent: "1.0",
// "7.4", "1e+16", "inf", "nan".
std::string float_text(double x);

// A number as the catalog stores it: whole numbers without a fraction ("6"), others as
// `float_text` ("6.5").
std::string number_text(double x);

// Decodes UTF-8, replacing every invalid byte sequence by U+FFFD (each maximal invalid
// subpart becomes one replacement character, so the bytes FF FE give two).
std::string decode_utf8_replace(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length of UTF-8 text in characters (code points): the bytes that do not continue a
// character.
std::size_t code_points(std::string_view text);

// White-space trimming with the characters Python's str.strip() removes for ASCII text.
std::string_view trim(std::string_view s);
std::string_view trim_right(std::string_view s);
std::string_view trim_left(std::string_view s);

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool contains_icase(std::string_view haystack, std::string_view needle);

std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The values quoted and listed for a message: "'a', 'b' or 'c'".
std::string choice_list(const std::vector<std::string>& values);

// A client's value as a message repeats it: whole when it has at most ECHOED_CHARACTERS
// characters (code points), else its first ECHOED_CHARACTERS followed by "…". An answer that
// quotes what a client sent then never grows with it. Reads no further into `text` than that.
inline constexpr std::size_t ECHOED_CHARACTERS = 200;
std::string echoed(std::string_view text);

// `s` safe inside HTML text and quoted attribute values: & < > " and ' as character references.
std::string html_escape(std::string_view s);
std::vector<std::string> split(std::string_view s, char separator);
// Lines of `s` split at "\n", "\r\n" and "\r" (the line ends are not kept).
std::vector<std::string> split_lines(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Parses a whole decimal integer with optional surrounding blanks and one sign; nothing else
// ("+-5" and out-of-range numbers are refused). `out` is left alone on failure.
bool parse_int(std::string_view s, long long& out);
// Parses a finite decimal floating-point number with optional surrounding blanks and one sign
// ("12282", "-1.5e3", ".5"); "nan", "inf" and "+-1.5" are refused. `out` is left alone on failure.
bool parse_double(std::string_view s, double& out);

}  // namespace image_server::util
