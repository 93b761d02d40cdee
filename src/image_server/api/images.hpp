// The pure steps of a generation request that need no service: the output size, and bringing
// reference images (base64 text or uploaded files) into the one form the engine receives.
// Every refusal is an ApiError that names the field at fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_server/store/catalog.hpp"

namespace image_server::api {

// A reference image as the engine receives it: PNG bytes, RGB or RGBA, neither side above
// MAX_SIDE.
struct NormalizedImage {
    std::string png;
    int width = 0;
    int height = 0;
};

// The codec's decompression-bomb limit in pixels; images of more than twice as many are refused
// before their pixels are decoded.
inline constexpr long long DECOMPRESSION_BOMB_PIXELS = 89478485;

// The most memory (512 MiB) one upload may need at once while it is decoded and converted. Most
// images stream through the decoder a few rows at a time, and the shrink keeps some rows of their
// width; those that cannot stream (interlaced PNG, GIF, progressive JPEG, WebP, TIFF strips or
// tiles read whole) hold a frame, or part of one, at once, some with buffers of their own.
inline constexpr double DECODE_MEMORY_BUDGET = 512.0 * 1024 * 1024;

// How many uploads the server normalises at once, whatever the number of requests: each may
// hold up to DECODE_MEMORY_BUDGET and keeps a worker thread busy.
inline constexpr int CONCURRENT_NORMALIZATIONS = 2;

// `v` clamped to MIN_SIDE..MAX_SIDE and rounded to the nearest multiple of SIDE_MULTIPLE
// (halves up): 1000 gives 1008, 257 gives 256, 2040 gives 2048.
int round_side(double v);

// The output size of a request. An explicit "WIDTHxHEIGHT" (separator "x", "X" or "×", blanks
// allowed around the numbers and the separator) is rounded by round_side; absent, empty or
// "auto" (any case, blanks around) takes the profile's default area in the shape of the first
// reference, or without references the profile's default size as it is. Refuses 400
// "invalid_size" (param "size") a malformed size and sides outside MIN_SIDE..MAX_SIDE.
std::pair<int, int> resolve_size(const std::optional<std::string>& size,
                                 const std::vector<std::pair<int, int>>& reference_sizes,
                                 const ModelProfile& profile);

// What a size text asks for, read once (its text may be as long as a body): the default
// (absent, empty or "auto"), sides already rounded, or the refusal resolve_size gives it.
struct SizeChoice {
    enum class Kind { automatic, exact, malformed, out_of_range };
    Kind kind = Kind::automatic;
    int width = 0;   // exact only
    int height = 0;
};
SizeChoice read_size(const std::optional<std::string>& size);
// resolve_size, from the size read.
std::pair<int, int> resolve_size(const SizeChoice& size, const std::vector<std::pair<int, int>>& reference_sizes,
                                 const ModelProfile& profile);

// The bytes of the `index`th base64 image of a JSON body: plain standard base64 (RFC 4648, with
// padding, nothing else) or a "data:" URL whose payload follows its first comma. Refuses 400
// "invalid_image" "images[{index}] is not valid base64" (param "images.{index}"). An empty
// payload gives no bytes.
std::string decode_b64_image(std::string_view value, int index);

// The upload `raw` as PNG: format recognised from the content among PNG, JPEG, WebP, GIF and
// TIFF; first frame only; orientation tag not applied; palette and alpha images to RGBA, all
// others to RGB; shrunk with Lanczos to fit MAX_SIDE x MAX_SIDE (never enlarged). Refuses 413
// "image_too_large" above MAX_UPLOAD_BYTES and 400 "invalid_image" "{param} is not a readable
// image" for anything it cannot read, including images of more than twice
// DECOMPRESSION_BOMB_PIXELS pixels, and 400 "invalid_image" "{param} is too large to decode: ..."
// before decoding an image whose decoding and conversion would hold more than
// DECODE_MEMORY_BUDGET at once; all name `param`. Thread-safe; slow for large images, so never
// on the event loop.
NormalizedImage normalize_image(std::string_view raw, const std::string& param);

// The size of a `width` x `height` image fitted into MAX_SIDE x MAX_SIDE: unchanged when it
// fits; else the longer side MAX_SIDE and the shorter one whichever whole number next to its
// exact scaled length keeps the width-to-height ratio closest (the smaller on a tie), at least 1.
std::pair<int, int> fit_within_max_side(int width, int height);

// Starts the image library once per process, with this server's limits on threads and caches
// and its untrusted loaders blocked. normalize_image calls it; safe from any thread.
void init_image_codec();

}  // namespace image_server::api
