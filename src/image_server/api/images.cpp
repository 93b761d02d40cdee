/*
 * Reads and checks the size and image inputs of requests. read_size parses a size string into a
 * SizeChoice, and resolve_size turns that into exact pixels. For "auto", resolve_size uses the
 * model's default area shaped like the first reference image. decode_b64_image strictly decodes
 * base64 uploads, including data URLs. fit_within_max_side scales sides so the longer one is
 * MAX_SIDE, keeping the ratio as near as integers allow.
 */
#include "image_server/api/images.hpp"

#include <algorithm>
#include <cmath>

#include <openssl/evp.h>

#include "image_server/api/request_rules.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/util/text.hpp"

namespace image_server::api {

namespace {

// The value of a run of decimal digits when it lies in MIN_SIDE..MAX_SIDE; any number of digits
// is compared exactly, without overflow.
std::optional<int> side_in_range(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros go first, so "0512" reads as 512. More than four digits is refused before the
    // loop, which keeps value small enough for an int.
    if (digits.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    if (value < MIN_SIDE || value > MAX_SIDE) return std::nullopt;
    return value;
}

bool is_base64_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 without leniency: whole groups of four, the alphabet only, and "=" only as
// the padding of the last group. nullopt when `text` is anything else.
std::optional<std::string> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // An empty text passes with no groups and decodes to an empty string.
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!is_base64_letter(text[i])) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // The decoder takes an int length: whole groups at a time.
    constexpr std::size_t CHUNK = std::size_t{1} << 24;
    for (std::size_t pos = 0; pos < text.size(); pos += CHUNK) {
        std::size_t len = std::min(CHUNK, text.size() - pos);
        std::size_t at = out.size();
        out.resize(at + len / 4 * 3);
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                reinterpret_cast<const unsigned char*>(text.data() + pos), static_cast<int>(len));
        if (n < 0) return std::nullopt;
    }
    // EVP_DecodeBlock writes three bytes for the last group even when padded; each "=" stands for
    // one of those bytes, which is trimmed here.
    out.resize(out.size() - padding);
    return out;
}

}  // namespace

int round_side(double v) {
    // Written so that NaN, like anything below the range, becomes MIN_SIDE.
    if (!(v >= MIN_SIDE)) v = MIN_SIDE;
    if (v > MAX_SIDE) v = MAX_SIDE;
    // v is positive here, so adding 0.5 and truncating rounds half up to the nearest
    // SIDE_MULTIPLE.
    auto rounded = static_cast<int>(std::trunc(v / SIDE_MULTIPLE + 0.5)) * static_cast<int>(SIDE_MULTIPLE);
    // Rounding can land below MIN_SIDE when it is not itself a multiple; max lifts the result
    // back.
    return std::max(rounded, static_cast<int>(MIN_SIDE));
}

SizeChoice read_size(const std::optional<std::string>& size) {
    using Kind = SizeChoice::Kind;
    // Absent, empty or "auto" in any case, with surrounding blanks, all give the default
    // SizeChoice, which is automatic.
    if (!size || size->empty()) return {};
    const std::string_view trimmed = util::trim(*size);
    if (trimmed.size() == 4 && util::to_lower(trimmed) == "auto") return {};
    auto sides = match_size(*size);
    if (!sides) return {.kind = Kind::malformed};
    auto width = side_in_range(sides->first);
    auto height = side_in_range(sides->second);
    if (!width || !height) return {.kind = Kind::out_of_range};
    // Sides that are in range are still rounded to the multiple, so the size returned can differ
    // from the one asked for.
    return {.kind = Kind::exact, .width = round_side(*width), .height = round_side(*height)};
}

std::pair<int, int> resolve_size(const std::optional<std::string>& size,
                                 const std::vector<std::pair<int, int>>& reference_sizes,
                                 const ModelProfile& profile) {
    return resolve_size(read_size(size), reference_sizes, profile);
}

std::pair<int, int> resolve_size(const SizeChoice& size, const std::vector<std::pair<int, int>>& reference_sizes,
                                 const ModelProfile& profile) {
    switch (size.kind) {
        case SizeChoice::Kind::malformed:
            throw ApiError(400, "size must look like '1024x1024' or 'auto'", "invalid_size", "size");
        case SizeChoice::Kind::out_of_range:
            throw ApiError(400,
                           "Width and height must be between " + std::to_string(MIN_SIDE) + " and " +
                               std::to_string(MAX_SIDE),
                           "invalid_size", "size");
        case SizeChoice::Kind::exact: return {size.width, size.height};
        case SizeChoice::Kind::automatic: break;
    }
    const GenerationDefaults& defaults = profile.defaults;
    // Without reference images, the profile's default size is used as it is.
    if (reference_sizes.empty()) return {defaults.width, defaults.height};
    auto [w, h] = reference_sizes.front();
    double area = static_cast<double>(defaults.width) * static_cast<double>(defaults.height);
    // Keeps the default area with the reference's shape. Defaults of 1024x1024 and a 2000x1000
    // reference give a scale of about 0.7241, so the sides are 1448 and 724 before round_side.
    double scale = std::pow(area / (static_cast<double>(w) * static_cast<double>(h)), 0.5);
    return {round_side(std::trunc(w * scale)), round_side(std::trunc(h * scale))};
}

std::string decode_b64_image(std::string_view value, int index) {
    auto refuse = [index] {
        std::string i = std::to_string(index);
        return ApiError(400, "images[" + i + "] is not valid base64", "invalid_image", "images." + i);
    };
    std::string_view payload = value;
    // A data URL is cut at its first comma; the media type before the comma is not checked.
    if (util::starts_with(value, "data:")) {
        auto comma = value.find(',');
        if (comma == std::string_view::npos) throw refuse();
        payload = value.substr(comma + 1);
    }
    auto bytes = base64_decode_strict(payload);
    if (!bytes) throw refuse();
    return std::move(*bytes);
}

std::pair<int, int> fit_within_max_side(int width, int height) {
    const long long side = MAX_SIDE;
    // An image already within bounds is returned unchanged, even if a side is below MIN_SIDE.
    if (width <= side && height <= side) return {width, height};
    const bool landscape = width >= height;
    const long long longer = landscape ? width : height;
    const long long shorter = landscape ? height : width;
    const long long lo = shorter * side / longer;
    // lo and hi are the floor and ceiling of shorter*side/longer: the two integer candidates for
    // the shorter side.
    const long long hi = shorter * side % longer ? lo + 1 : lo;
    // The ratios compared with their common positive factors multiplied out, so exactly in
    // integers. Landscape: |side/c - width/height| = |side*height - c*width| / (c*height).
    // Portrait: |c/side - width/height| = |c*height - side*width| / (side*height).
    bool lo_closer;
    if (landscape)
        lo_closer = lo > 0 && std::llabs(side * height - lo * width) * hi <= std::llabs(side * height - hi * width) * lo;
    else
        lo_closer = std::llabs(lo * height - side * width) <= std::llabs(hi * height - side * width);
    // A very thin image can round down to 0; the shorter side is kept at 1 or more.
    const int other = static_cast<int>(std::max(lo_closer ? lo : hi, 1LL));
    return landscape ? std::pair{static_cast<int>(side), other} : std::pair{other, static_cast<int>(side)};
}

}  // namespace image_server::api
