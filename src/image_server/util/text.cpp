/*
 * Turns numbers into text, repairs and checks UTF-8, and provides ASCII-only trimming, case
 * folding, splitting, joining, quoting and HTML escaping, plus strict number parsing.
 * round_half_even rounds by printing with format_fixed and reading the result back. format_fixed
 * passes non-finite values to float_text, and number_text uses float_text for anything that is not
 * a small whole number. utf8_sequence is the one byte-pattern check behind both
 * decode_utf8_replace and is_valid_utf8. number_body vets the text before from_chars reads it.
 */
#include "image_server/util/text.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace image_server::util {

// glibc's printf rounds the exact binary value correctly, ties to even, which is the rule the
// system's texts use; strtod reads the decimal result back to the nearest double.
std::string format_fixed(double x, int decimals) {
    if (!std::isfinite(x)) return float_text(x);
    // The first call only measures the length. The second writes into the string's own terminator
    // slot, hence size + 1. Example: 0.125 with 2 decimals is an exact tie and gives "0.12".
    int n = std::snprintf(nullptr, 0, "%.*f", decimals, x);
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, x);
    return out;
}

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    // Example: 2.675 is stored slightly below that value, so with 2 digits it prints "2.67" and
    // reads back as the double nearest 2.67.
    std::string text = format_fixed(x, ndigits);
    return std::strtod(text.c_str(), nullptr);
}

std::string float_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    char buf[64];
    // to_chars gives the shortest digits that read back to x. For 1234.5 it gives "1.2345e+03":
    // digits "12345", exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    size_t epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    int exponent = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    std::string out;
    // Exponents from -4 to 15 use fixed form, so 1e16 stays "1e+16" while 1e15 becomes
    // "1000000000000000.0".
    if (exponent >= -4 && exponent < 16) {
        // Fixed form.
        if (exponent >= 0) {
            std::string int_part, frac_part;
            if (static_cast<int>(digits.size()) <= exponent + 1) {
                // Fewer digits than integer places: pad with zeros and show ".0", so 100 gives
                // "100.0".
                int_part = digits + std::string(static_cast<size_t>(exponent + 1) - digits.size(), '0');
                frac_part = "0";
            } else {
                // Example: digits "12345" with exponent 3 split into "1234" and "5", giving
                // "1234.5".
                int_part = digits.substr(0, static_cast<size_t>(exponent + 1));
                frac_part = digits.substr(static_cast<size_t>(exponent + 1));
            }
            out = int_part + "." + frac_part;
        } else {
            // Example: 0.0001 has exponent -4, so three zeros follow the point, giving "0.0001".
            out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        }
    }
    if (out.empty()) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        // The exponent always has a sign and at least two digits: 1.5e-5 gives "1.5e-05".
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += ebuf;
    }
    return negative ? "-" + out : out;
}

std::string number_text(double x) {
    // Whole numbers below 1e15 in magnitude print without ".0": 3.0 gives "3", and -0.0 gives "0".
    // Everything else, such as 3.5 or 1e15, goes to float_text.
    if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(x));
        return buf;
    }
    return float_text(x);
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one; on 0, `bad` is
// the length of the maximal subpart that forms the start of some well-formed sequence (at
// least 1), which becomes one replacement character.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1 and bytes from F5 up fall to the else branch below, as do lone continuation bytes.
    // They return 0 with bad 1.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // The narrowed second-byte ranges refuse overlong forms (E0, F0), UTF-16 surrogates (ED)
        // and code points above U+10FFFF (F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off at the end also fails. bad then covers the bytes that matched, so a
        // trailing E2 82 becomes one replacement.
        if (i + k >= s.size()) return 0;
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Each matching continuation byte widens the invalid span: E2 82 followed by 'A' gives bad
        // 2, and 'A' is then read afresh.
        bad = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string decode_utf8_replace(std::string_view bytes) {
    static const std::string REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 1;
        size_t n = utf8_sequence(bytes, i, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += REPLACEMENT;
            i += bad;
        }
    }
    return out;
}

std::size_t code_points(std::string_view text) {
    // Counts every byte that is not a continuation byte. "héllo" has 6 bytes and gives 5; in
    // invalid text each stray lead byte counts once.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 1;
        size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {
bool is_space(char c) {
    // Only ASCII bytes count as blanks, including the separator controls 0x1C to 0x1F, so trimming
    // never cuts inside a multi-byte character.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           c == '\x1c' || c == '\x1d' || c == '\x1e' || c == '\x1f';
}
}  // namespace

// The results view the input, which must outlive them.
std::string_view trim_left(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && is_space(s[b])) ++b;
    return s.substr(b);
}

std::string_view trim_right(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && is_space(s[e - 1])) --e;
    return s.substr(0, e);
}

std::string_view trim(std::string_view s) { return trim_left(trim_right(s)); }

// Only ASCII letters change; every other byte, including UTF-8, is kept.
std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool contains_icase(std::string_view haystack, std::string_view needle) {
    // The case folding is ASCII-only; an empty needle always matches.
    return to_lower(haystack).find(to_lower(needle)) != std::string::npos;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string choice_list(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Example: {"a","b","c"} gives "'a', 'b' or 'c'"; one value gives "'a'"; none gives "".
        if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
        out += "'" + values[i] + "'";
    }
    return out;
}

std::string echoed(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are skipped, so the cut always falls at the start of a character,
        // never inside one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut comes at the first character beyond ECHOED_CHARACTERS and adds an ellipsis
        // (U+2026); a text with exactly that many characters is returned whole.
        if (characters == ECHOED_CHARACTERS) return std::string(text.substr(0, i)) + "\u2026";
        ++characters;
    }
    return std::string(text);
}

// There is always at least one part: "" gives {""}, and "a,,b," gives {"a", "", "b", ""}.
std::vector<std::string> split(std::string_view s, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(separator, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// "\n", "\r" and "\r\n" each end one line, and a final terminator adds no empty line: "a\r\nb\n"
// gives {"a","b"}, "\n" gives {""}, and "" gives no lines.
std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            out.emplace_back(s.substr(start, i - start));
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // The single quote uses a numeric reference.
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {
// The text of a decimal number: blanks trimmed, at most one sign, then a digit (or a point and a
// digit, where fractions are allowed). Refuses "+-5", "nan" and "inf", which from_chars would
// take after a stripped sign or on its own.
std::optional<std::string_view> number_body(std::string_view s, bool fraction) {
    // Example: " -12 " gives "-12", "+5" gives "5", "+-5" is refused, and ".5" is accepted only
    // where fraction is true.
    s = trim(s);
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digits.empty()) return std::nullopt;
    if (!is_digit(digits[0]) &&
        !(fraction && digits[0] == '.' && digits.size() > 1 && is_digit(digits[1])))
        return std::nullopt;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);  // from_chars takes no plus sign
    return s;
}

template <class T>
bool parse_number(std::string_view s, bool fraction, T& out) {
    auto body = number_body(s, fraction);
    if (!body) return false;
    T value{};
    auto res = std::from_chars(body->data(), body->data() + body->size(), value);
    // Trailing characters ("12abc", or "1.5" for an integer) and values out of the type's range
    // fail. On failure out is left unchanged.
    if (res.ec != std::errc() || res.ptr != body->data() + body->size()) return false;
    out = value;
    return true;
}
}  // namespace

bool parse_int(std::string_view s, long long& out) { return parse_number(s, false, out); }

bool parse_double(std::string_view s, double& out) { return parse_number(s, true, out); }

}  // namespace image_server::util
