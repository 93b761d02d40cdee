/*
 * Turns a raw request target into decoded parts and back. PathPattern splits a route path into
 * literal and named segments once, then matches raw paths segment by segment and formats paths
 * from values. Matching splits on '/' before decoding, and format encodes only the values, so a
 * value holding '/' survives the round trip.
 */
#include "image_server/http/params.hpp"

#include <algorithm>
#include <stdexcept>

#include "image_server/util/text.hpp"

namespace image_server::http {

namespace {

// Gives the value of one hex digit in either case, or -1, which percent_decode treats as a
// malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// This is the unreserved set of RFC 3986; percent_encode escapes everything else, '/' included.
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Splits after the leading '/' and keeps empty pieces: "/a//b/" gives "a", "", "b", "". Text
// without a leading '/' gives no segments.
std::vector<std::string_view> raw_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Text that percent-decoding leaves as it is: ASCII without escapes.
bool is_plain(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c != '%' && static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An escape needs two characters after '%'; a trailing "%4" or a "%zz" falls through and
        // is copied as written.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    // The UTF-8 check runs on the joined result, because separate escapes such as "%C3%A9" only
    // form one valid character together.
    return util::is_valid_utf8(out) ? out : util::decode_utf8_replace(out);
}

std::string percent_encode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

TextPairs parse_query(std::string_view query) {
    TextPairs out;
    if (query.empty()) return out;
    // The text is split on '&' before decoding, so "%26" stays inside its value; "a=1&&b" gives
    // (a,"1") and (b,"").
    for (const auto& piece : util::split(query, '&')) {
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string::npos)
            out.emplace_back(percent_decode(piece, true), "");
        else
            out.emplace_back(percent_decode(std::string_view(piece).substr(0, eq), true),
                             percent_decode(std::string_view(piece).substr(eq + 1), true));
    }
    return out;
}

PathPattern::PathPattern(std::string pattern) : text_(std::move(pattern)) {
    if (text_.empty() || text_.front() != '/')
        throw std::invalid_argument("A path pattern begins with '/': " + text_);
    for (auto seg : raw_segments(text_)) {
        Segment s{std::string(seg), false};
        // A segment is named only when it is wrapped whole in braces; "{a}b" stays literal and
        // "{}" gives an empty name.
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            s.text = std::string(seg.substr(1, seg.size() - 2));
            s.named = true;
            for (const auto& n : names_)
                if (n == s.text) throw std::invalid_argument("Repeated name in path pattern: " + text_);
            names_.push_back(s.text);
        }
        segments_.push_back(std::move(s));
    }
}

std::optional<TextPairs> PathPattern::match(std::string_view raw_path) const {
    if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
    raw_path.remove_prefix(1);
    // Segment counts must agree before anything is decoded: "/a/b/" has three segments and never
    // matches "/a/b".
    if (static_cast<std::size_t>(std::count(raw_path.begin(), raw_path.end(), '/')) + 1 != segments_.size())
        return std::nullopt;
    TextPairs values;
    for (const auto& segment : segments_) {
        auto slash = raw_path.find('/');
        std::string_view raw = raw_path.substr(0, slash);
        raw_path.remove_prefix(slash == std::string_view::npos ? raw_path.size() : slash + 1);
        if (segment.named) {
            std::string decoded = percent_decode(raw);
            if (decoded.empty()) return std::nullopt;
            values.emplace_back(segment.text, std::move(decoded));
        } else if (is_plain(raw) ? raw != segment.text : percent_decode(raw) != segment.text) {
            return std::nullopt;
        }
    }
    return values;
}

std::string PathPattern::format(const TextPairs& values) const {
    std::string out;
    for (const auto& seg : segments_) {
        out += '/';
        if (!seg.named) {
            out += seg.text;
            continue;
        }
        const std::string* value = nullptr;
        // If a name appears twice in `values`, the last pair wins.
        for (const auto& [name, v] : values)
            if (name == seg.text) value = &v;
        if (!value) throw std::invalid_argument("No value for '" + seg.text + "' in " + text_);
        // Literals are written as stored and only values are encoded, so "a/b" becomes "a%2Fb" and
        // match reads it back as one segment.
        out += percent_encode(*value);
    }
    return out;
}

}  // namespace image_server::http
